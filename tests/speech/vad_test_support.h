// Shared by the voice-activity tests: the network file setup places, and the recordings of
// tests/speech/vad/make_recordings.py.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarnwick::test::speech {

inline std::filesystem::path vad_model_path() {
  return std::filesystem::path(TARNWICK_SOURCE_DIR) / "assets" / "silero_vad_v6.onnx";
}

// Runs make_recordings.py with `args` (options, then the directory).
inline void make_recordings(const std::vector<std::string>& args) {
  // The options in `args` follow the script path, so they reach the script as its own arguments in
  // the order given.
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(TARNWICK_TESTS_DIR) + "/speech/vad/make_recordings.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A fatal assertion returns from this helper alone, which is why the helper returns void; the
  // calling test carries on after the failure.
  ASSERT_EQ(run_command(argv), 0) << "make_recordings.py failed";
}

struct Recording {
  std::vector<int16_t> pcm;
  std::vector<float> samples;  // pcm / 32768
};

inline Recording read_recording(const std::filesystem::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("cannot read " + wav.string());
  Recording r;
  r.pcm.resize(static_cast<size_t>(info.frames));
  // The count is in samples, not frames, so passing the frame count reads the whole file when it
  // has one channel.
  sf_read_short(f, r.pcm.data(), info.frames);
  sf_close(f);
  // Full negative scale, -32768, becomes exactly -1, 16384 becomes 0.5, and 32767 stays just below
  // 1.
  for (int16_t s : r.pcm) r.samples.push_back(s / 32768.0f);
  return r;
}

// Hashes the samples as they lie in memory, two bytes each, so the value depends on the byte
// order. An empty recording gives the starting value unchanged.
inline uint32_t fnv1a(const std::vector<int16_t>& pcm) {
  uint32_t h = 0x811c9dc5u;
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
  for (size_t i = 0; i < pcm.size() * 2; ++i) h = (h ^ bytes[i]) * 0x01000193u;
  return h;
}

}  // namespace tarnwick::test::speech
