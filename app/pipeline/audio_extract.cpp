#include "app/pipeline/audio_extract.h"

#include "app/config.h"
#include "app/utils/atomic_file.h"
#include "app/utils/process.h"

namespace tarnwick {

namespace fs = std::filesystem;

fs::path extract_audio(const fs::path& video_path, const fs::path& out_wav_path) {
  if (out_wav_path.has_parent_path()) fs::create_directories(out_wav_path.parent_path());
  // audio.wav is reused whenever it exists, so ffmpeg writes beside it and the file takes its
  // name only once ffmpeg has finished; a failed or interrupted run leaves no audio.wav.
  PartialFile out(out_wav_path);
  run({settings.ffmpeg_path, "-y", "-i", video_path.string(), "-vn", "-ac", "1", "-ar", "16000",
       "-acodec", "pcm_s16le", out.path().string()});
  out.commit();
  return out_wav_path;
}

}  // namespace tarnwick
