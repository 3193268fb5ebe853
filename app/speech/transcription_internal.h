// Resetting the process's speech engine between tests; the application never forgets it.
#pragma once

namespace tarnwick::detail {

// Forgets the cached engine so that the next cached_speech_engine() builds one again.
void forget_speech_engine();

}  // namespace tarnwick::detail
