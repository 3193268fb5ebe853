/*
 * Loops over getrandom until the whole buffer is filled, since one call may return fewer bytes
 * than asked.
 */
#include "app/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::platform {

void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      // A signal arrived before any byte did: ask again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read random bytes");
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace tarnwick::platform
