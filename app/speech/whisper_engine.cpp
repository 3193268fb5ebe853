#include "app/speech/whisper_engine.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "app/config.h"

namespace tarnwick {

bool whisper_engine_available() { return false; }

std::unique_ptr<SpeechEngine> load_whisper_engine(const std::filesystem::path& model_dir,
                                                  const Settings&) {
  throw std::runtime_error("cannot load the Whisper model in " + model_dir.string() +
                           ": the Whisper engine is not available in this build");
}

int whisper_thread_count(int setting) {
  if (setting > 0) return setting;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, 4);
}

}  // namespace tarnwick
