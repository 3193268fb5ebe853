// The first media step of a job: the source's sound as a 16 kHz mono 16-bit PCM WAV.
#pragma once

#include <filesystem>

namespace tarnwick {

// Runs ffmpeg to write `out_wav_path` (creating its directory) and returns it.
// The file appears under its name only when complete (see atomic_file.h); an existing file is
// replaced only by a successful run.
// Throws FFmpegError when ffmpeg fails (for example, a video without sound).
std::filesystem::path extract_audio(const std::filesystem::path& video_path,
                                    const std::filesystem::path& out_wav_path);

}  // namespace tarnwick
