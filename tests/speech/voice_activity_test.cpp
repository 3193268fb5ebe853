/*
 * Checks that silence is cut before transcription and that the resulting times are mapped back to
 * the original recording. Each test loads the network, passes samples and a callback to
 * `transcribe_speech_only`, and records in the callback what reached the transcriber. A simple
 * sound detector takes the place of a recogniser where times matter, so the expected segments can
 * be worked out from the samples. The cases cover speech with gaps, pure silence, and a network
 * that fails to load, where the model pointer is null.
 */
#include "app/speech/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "speech/speech_test_support.h"
#include "speech/vad.h"
#include "speech/vad_test_support.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;

namespace {

// A stand-in recogniser: every stretch of sound (pauses under 0.4 s bridged) is a segment of
// two words, its halves, timed in the samples it is given.
Transcript sound_stretches(std::span<const float> samples) {
  Transcript t;
  // Counted in samples at 16 kHz: 0.4 s is 6400.
  const int64_t bridge = 6400;
  // A `start` of -1 means no stretch is open; `last` is the latest loud sample of the open one.
  int64_t start = -1, last = -1;
  const auto close = [&] {
    if (start < 0) return;
    // The end is exclusive, hence `last + 1`: a single loud sample still gets a length of 1/16000
    // s.
    const double a = start / 16000.0, b = (last + 1) / 16000.0, mid = (a + b) / 2;
    t.segments.push_back({a, b, "x y", {{a, mid, " x"}, {mid, b, " y"}}});
  };
  for (int64_t i = 0; i < static_cast<int64_t>(samples.size()); ++i) {
    if (std::fabs(samples[i]) <= 0.01f) continue;
    if (start >= 0 && i - last > bridge) {
      close();
      start = -1;
    }
    if (start < 0) start = i;
    last = i;
  }
  // Sound that runs up to the end of the input has no later sample to close it. With no sound at
  // all this does nothing.
  close();
  return t;
}

}  // namespace

// The transcriber sees the speech without the long silences, and the phrases it finds come
// back at their times in the recording.
TEST(VoiceActivity, TranscribesSpeechOnlyAndRestoresTimes) {
  const auto vad = load_vad_model(vad_model_path());
  ASSERT_NE(vad, nullptr) << vad_model_path() << ": run scripts/setup";
  test::TempDir dir;
  make_recordings({"--gapped", dir.path().string()});
  const Recording rec = read_recording(dir / "gapped.wav");
  const auto phrases = read_json(dir / "gapped.json")["phrases"];

  size_t heard = 0;
  const Transcript t = transcribe_speech_only(rec.samples, vad, [&](std::span<const float> s) {
    heard = s.size();
    return sound_stretches(s);
  });
  // More than five seconds, 80000 samples, must have been removed before the callback ran.
  EXPECT_LT(heard, rec.samples.size() - 5 * 16000u);
  ASSERT_EQ(t.segments.size(), phrases.size());
  for (size_t i = 0; i < phrases.size(); ++i) {
    SCOPED_TRACE(i);
    const double start = phrases[i]["start"].get<double>() / 16000.0;
    const double end = phrases[i]["end"].get<double>() / 16000.0;
    const TranscriptSegment& s = t.segments[i];
    // The tolerance is a little over 5 ms, about 81 samples.
    EXPECT_NEAR(s.start, start, 0.0051);
    EXPECT_NEAR(s.end, end, 0.0051);
    // The callback gives a segment and its outer words identical times, so mapping them back must
    // keep them exactly equal.
    EXPECT_EQ(s.start, s.words.front().start);
    EXPECT_EQ(s.end, s.words.back().end);
    EXPECT_NEAR(s.words[0].end, (start + end) / 2, 0.0051);
  }
}

TEST(VoiceActivity, NoSpeechGivesAnEmptyTranscript) {
  const auto vad = load_vad_model(vad_model_path());
  ASSERT_NE(vad, nullptr);
  const std::vector<float> silence(10 * 16000, 0.0f);
  bool called = false;
  const Transcript t = transcribe_speech_only(silence, vad, [&](std::span<const float>) {
    called = true;
    return Transcript{};
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(t.segments.empty());
}

// A missing or broken network file is said in the log, and the recording goes to the
// transcriber whole, its times untouched.
TEST(VoiceActivity, WithoutTheNetworkTranscribesEverything) {
  test::TempDir dir;
  test::write_file(dir / "broken.onnx", "not a network\n");
  struct Case {
    std::string file, message;
  };
  for (const Case& c : std::vector<Case>{
           {"absent.onnx",
            " is missing (scripts/setup places it); transcribing without silence removal"},
           {"broken.onnx",
            ": not an ONNX model (cannot parse it); transcribing without silence removal"}}) {
    SCOPED_TRACE(c.file);
    // Capture has to begin before the load, because the message is written during it.
    testing::internal::CaptureStderr();
    const auto vad = load_vad_model(dir / c.file);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vad, nullptr);
    EXPECT_NE(log.find("voice activity: " + (dir / c.file).string() + c.message), std::string::npos)
        << log;

    std::vector<float> samples(3 * 16000, 0.0f);
    // One loud sample makes one stretch, starting at 20000 / 16000 = 1.25 s; any cut silence
    // before it would show as a shifted start if times were not restored.
    samples[20000] = 0.5f;
    size_t heard = 0;
    const Transcript t = transcribe_speech_only(samples, vad, [&](std::span<const float> s) {
      heard = s.size();
      return sound_stretches(s);
    });
    EXPECT_EQ(heard, samples.size());
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_DOUBLE_EQ(t.segments[0].start, 1.25);
  }
}
