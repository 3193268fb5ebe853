// Bytes from the system's cryptographic random source, one file per platform (random_posix.cpp,
// random_windows.cpp): ids must not be guessable from one another.
#pragma once

#include <cstddef>

namespace tarnwick::platform {

// Fills `out` with `n` random bytes. Throws std::system_error when the system cannot.
void random_bytes(unsigned char* out, std::size_t n);

}  // namespace tarnwick::platform
