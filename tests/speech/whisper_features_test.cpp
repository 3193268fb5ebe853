#include <gtest/gtest.h>

#include "speech/whisper.h"
#include "speech/speech_test_support.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;

namespace {

class Features : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    make_case({"features", dir_->path().string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::TempDir* dir_;
};

test::TempDir* Features::dir_ = nullptr;

}  // namespace

// Tone, noise, silence, a length that is not a multiple of the hop, a signal shorter than the
// reflection padding and no samples at all, for 80 and 128 bins.
TEST_F(Features, AgreeWithTheNumpyReference) {
  const auto cases = read_json(dir_->path() / "case.json");
  ASSERT_EQ(cases.size(), 12u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>() + " " + std::to_string(c["n_mels"].get<int>()));
    const std::vector<float> samples = read_floats(dir_->path() / c["samples"].get<std::string>());
    const std::vector<float> expected = read_floats(dir_->path() / c["expected"].get<std::string>());
    const int n_mels = c["n_mels"];
    const speech::MelSpectrogram mel = speech::log_mel_spectrogram(samples, n_mels);
    EXPECT_EQ(mel.n_mels, n_mels);
    EXPECT_EQ(mel.n_frames, static_cast<int64_t>(samples.size()) / 160 + 1);
    ASSERT_EQ(mel.data.size(), expected.size());
    // Values are log10 power scaled by 1/4: 1e-5 is far below anything audible.
    EXPECT_LT(max_diff(mel.data, expected), 1e-5f);
  }
}

TEST_F(Features, ThreadCountDoesNotChangeTheResult) {
  const std::vector<float> samples = read_floats(dir_->path() / "noise.pcm");
  const auto one = speech::log_mel_spectrogram(samples, 80, 1);
  const auto two = speech::log_mel_spectrogram(samples, 80, 2);
  EXPECT_EQ(one.data, two.data);
}

TEST(FeatureWindows, CopyPadsWithZeroAndStopsAtTheEnd) {
  speech::MelSpectrogram mel;
  mel.n_mels = 2;
  mel.n_frames = 5;
  mel.data = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15};
  EXPECT_EQ(mel.content_frames(), 4);
  std::vector<float> out(2 * 4, -1.0f);
  mel.copy_window(3, 10, 4, out);  // runs past the end: 2 frames, then padding
  EXPECT_EQ(out, (std::vector<float>{4, 5, 0, 0, 14, 15, 0, 0}));
  mel.copy_window(1, 2, 4, out);  // shorter than the window by request
  EXPECT_EQ(out, (std::vector<float>{2, 3, 0, 0, 12, 13, 0, 0}));
  mel.copy_window(9, 3, 4, out);  // entirely past the end
  EXPECT_EQ(out, (std::vector<float>(8, 0.0f)));
  EXPECT_THROW(mel.copy_window(0, 4, 5, out), std::invalid_argument);
  EXPECT_THROW(mel.copy_window(-1, 4, 4, out), std::invalid_argument);
  EXPECT_THROW(speech::log_mel_spectrogram(std::vector<float>(10), 0), std::invalid_argument);
}
