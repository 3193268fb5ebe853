#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "speech/speech_test_support.h"
#include "speech/vad.h"
#include "speech/vad_test_support.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;

namespace {

std::shared_ptr<const speech::VadModel> load_model() {
  if (!std::filesystem::exists(vad_model_path()))
    throw std::runtime_error(vad_model_path().string() + " is missing: run scripts/setup");
  return speech::VadModel::load(vad_model_path());
}

}  // namespace

// Every window of speech, silence, white and pink noise, a tone and chords against
// onnxruntime-web running the same file (tests/speech/vad/reference_probabilities.mjs).
TEST(VadNetwork, AgreesWithOnnxRuntime) {
  const auto model = load_model();
  const auto reference =
      read_json(std::string(TARNWICK_TESTS_DIR) + "/speech/vad/probabilities.json");
  test::TempDir dir;
  make_recordings({dir.path().string()});
  ASSERT_EQ(reference["recordings"].size(), 6u);
  for (const auto& [name, expected] : reference["recordings"].items()) {
    SCOPED_TRACE(name);
    const Recording rec = read_recording(dir / (name + ".wav"));
    ASSERT_EQ(fnv1a(rec.pcm), expected["fnv1a"].get<uint32_t>())
        << "the recording differs from the one the reference measured (espeak-ng or sox changed?)";
    const auto want = expected["probabilities"].get<std::vector<float>>();
    const std::vector<float> got = speech::speech_probabilities(model, rec.samples);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(max_diff(got, want), 1e-4f);
  }
}

// The reference's own classification, so a network that agrees with nothing cannot pass by
// a wrong reference file: speech is mostly speech, the rest never reaches the threshold.
TEST(VadNetwork, TellsSpeechFromSound) {
  const auto reference =
      read_json(std::string(TARNWICK_TESTS_DIR) + "/speech/vad/probabilities.json");
  for (const auto& [name, expected] : reference["recordings"].items()) {
    const auto p = expected["probabilities"].get<std::vector<float>>();
    const auto speechy = std::count_if(p.begin(), p.end(), [](float x) { return x >= 0.5f; });
    if (name == "speech")
      EXPECT_GT(speechy, static_cast<long>(p.size() / 2)) << name;
    else
      EXPECT_EQ(speechy, 0) << name;
  }
}

// Feeding in odd pieces gives the same windows as one call; so does a batch boundary falling
// inside a window. Lengths that are a multiple of the window get a whole window of padding.
TEST(VadNetwork, StreamingMatchesOneCall) {
  const auto model = load_model();
  test::TempDir dir;
  make_recordings({dir.path().string()});
  std::vector<float> samples;
  for (int i = 0; i < 40; ++i) {  // 160 s, more than one batch of windows
    const Recording r = read_recording(dir / (i % 2 ? "speech.wav" : "pink_noise.wav"));
    samples.insert(samples.end(), r.samples.begin(), r.samples.end());
  }
  const std::vector<float> whole = speech::speech_probabilities(model, samples);
  EXPECT_EQ(whole.size(), samples.size() / 512 + 1);

  speech::VoiceActivityDetector d(model);
  size_t pos = 0;
  for (size_t step = 1; pos < samples.size(); step = step * 7 % 9973 + 1) {
    const size_t n = std::min(step, samples.size() - pos);
    d.feed(std::span<const float>(samples).subspan(pos, n));
    pos += n;
  }
  d.finish();
  EXPECT_EQ(d.samples_fed(), static_cast<int64_t>(samples.size()));
  ASSERT_EQ(d.probabilities().size(), whole.size());
  EXPECT_LT(max_diff(d.probabilities(), whole), 1e-6f);
  EXPECT_THROW(d.feed(std::span<const float>(samples).first(1)), std::logic_error);

  EXPECT_EQ(speech::speech_probabilities(model, std::span<const float>(samples).first(1024)).size(),
            3u);
  EXPECT_EQ(speech::speech_probabilities(model, {}).size(), 1u);
}

// A file that is not the network fails naming the file and what is wrong with it.
TEST(VadNetwork, RefusesOtherFiles) {
  const std::string real = test::read_file(vad_model_path());
  ASSERT_FALSE(real.empty()) << vad_model_path() << " is missing: run scripts/setup";
  const auto renamed = [&](const std::string& from, const std::string& to) {
    std::string s = real;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at))
      s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string name, content, message;
  };
  const std::vector<Case> cases = {
      {"truncated", real.substr(0, real.size() / 2), "not an ONNX model"},
      {"text", "not a network at all\n", "not an ONNX model"},
      {"no 16k branch", renamed("stft.forward_basis_buffer", "stft.forward_basis_buffeX"),
       "no 16 kHz branch"},
      {"missing weight", renamed("encoder.2.reparam_conv.weight", "encoder.2.reparam_conv.weighX"),
       "the weight encoder.2.reparam_conv.weight is missing"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "net.onnx";
    test::write_file(path, c.content);
    try {
      speech::VadModel::load(path);
      ADD_FAILURE() << "loaded";
    } catch (const speech::VadError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  try {
    speech::VadModel::load(dir / "absent.onnx");
    ADD_FAILURE() << "loaded";
  } catch (const speech::VadError& e) {
    EXPECT_STREQ(
        e.what(),
        ("cannot open " + (dir / "absent.onnx").string() + ": No such file or directory").c_str());
  }
}
