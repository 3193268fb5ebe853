/*
 * Fills the buffer from the Windows system generator in pieces of at most 1 MiB.
 */
#include "app/platform/random.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

#include "app/platform/windows_error.h"

namespace tarnwick::platform {

void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    // The cap keeps the narrowing to a 32-bit ULONG lossless; 2.5 MiB takes three calls.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1 << 20));
    const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw windows_error(static_cast<unsigned long>(status), "cannot read random bytes");
    out += chunk;
    n -= chunk;
  }
}

}  // namespace tarnwick::platform
