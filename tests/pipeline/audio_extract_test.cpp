/*
 * Tests how the sound of a video becomes a WAV file, through real ffmpeg runs and through small
 * shell scripts put in its place. Real runs show the resulting format and the error text, while
 * the scripts show the exact arguments and what remains after a run that fails halfway. The
 * scripts are chosen through settings.ffmpeg_path, a shared setting, so a test that needs the real
 * program again must set it back. Most tests also list the output directory, to see that no
 * partial file is left there.
 */
#include "app/pipeline/audio_extract.h"

#include <sndfile.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/utils/process.h"
#include "support/test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Gives each test a directory of its own and helpers that make media in it. gtest builds a new
// fixture object per test, so files do not carry over through dir_.
class AudioExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_scratch_settings(dir_.path()); }

  fs::path make_media(const std::string& name, const std::vector<std::string>& args) {
    return test::make_media(dir_.path(), name, args);
  }

  // The sound is stereo at 44100 Hz, unlike the wanted output in both respects, so a run that
  // skipped the conversion would be noticed.
  fs::path video_with_sound() {
    return make_media("talk.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1",
                                   "-f", "lavfi", "-i",
                                   "sine=frequency=300:sample_rate=44100:duration=1", "-ac", "2",
                                   "-c:v", "libx264", "-c:a", "aac", "-shortest"});
  }

  // The iterator throws if the directory is missing, so a caller that gets an empty set also knows
  // that the directory was made.
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  TempDir dir_;
};

TEST_F(AudioExtractTest, WritesMono16kHz16BitWav) {
  const fs::path video = video_with_sound();
  const fs::path wav = dir_ / "work" / "job 1" / "audio.wav";  // directory does not exist yet
  EXPECT_EQ(extract_audio(video, wav), wav);

  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  // Must stop the test here, because the handle is closed on the next line. The details in info
  // were filled in by the open and outlast the close.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_close(f);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // One second at 16000 Hz is 16000 frames. The tolerance of a tenth leaves room for the padding
  // that AAC coding can add.
  EXPECT_NEAR(double(info.frames), 16000.0, 1600.0);
  EXPECT_EQ(names_in(wav.parent_path()), std::set<std::string>{"audio.wav"});
}

TEST_F(AudioExtractTest, RunsFfmpegWithExactlyTheseArguments) {
  // A stand-in ffmpeg that records its arguments and writes the output file it was given.
  const fs::path log = dir_ / "args.txt";
  const fs::path fake = dir_ / "fake-ffmpeg";
  // The script writes its arguments to the log, one per line. The empty loop leaves the last
  // argument in "last", and that is where the output goes.
  test::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() +
                             "'\nfor last; do :; done\necho RIFF > \"$last\"\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(fake, fs::perms::owner_all);
  settings.ffmpeg_path = fake.string();

  // The space in the name shows that the path arrives as one argument; split, it would take two
  // lines in the log.
  const fs::path video = dir_ / "in put.mkv";
  const fs::path wav = dir_ / "work" / "audio.wav";
  extract_audio(video, wav);

  // The output goes to the partial name first, then takes its own (see atomic_file.h).
  EXPECT_EQ(test::read_file(log), "-y\n-i\n" + video.string() +
                                      "\n-vn\n-ac\n1\n-ar\n16000\n-acodec\npcm_s16le\n" +
                                      (dir_ / "work" / "audio.partial.wav").string() + "\n");
  // The script wrote this under the partial name, so finding it here proves the rename.
  EXPECT_EQ(test::read_file(wav), "RIFF\n");
  EXPECT_EQ(names_in(wav.parent_path()), std::set<std::string>{"audio.wav"});
}

TEST_F(AudioExtractTest, VideoWithoutSoundFailsAndLeavesNoWav) {
  const fs::path silent =
      make_media("silent.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1",
                                "-c:v", "libx264"});
  const fs::path wav = dir_ / "work" / "audio.wav";
  try {
    extract_audio(silent, wav);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegError& e) {
    const std::string msg = e.what();
    // rfind with position 0 returns 0 just when the message starts with this text. The output path
    // is left out of the comparison.
    EXPECT_EQ(msg.rfind("Command failed (1): ffmpeg -y -i " + silent.string() +
                            " -vn -ac 1 -ar 16000 -acodec pcm_s16le ",
                        0),
              0u)
        << msg;
    // ffmpeg's own explanation has to be part of the exception text, not just the command and exit
    // code.
    EXPECT_NE(msg.find("does not contain any stream"), std::string::npos) << msg;
  }
  EXPECT_TRUE(names_in(wav.parent_path()).empty());
}

TEST_F(AudioExtractTest, FailedRunNeverReplacesOrFakesTheCache) {
  const fs::path wav = dir_ / "work" / "audio.wav";
  // audio.wav is reused whenever present, so output written by a run that then fails (or is
  // killed) must never appear under that name.
  const fs::path fake = dir_ / "half-ffmpeg";
  // Writes output first and then exits with 1, so a file exists at the moment the failure is
  // noticed.
  test::write_file(fake,
                   "#!/bin/sh\nfor last; do :; done\necho RIFF-half > \"$last\"\n"
                   "echo 'Error while decoding' >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  settings.ffmpeg_path = fake.string();
  // The input does not exist, which is no matter, since the script does not read it.
  EXPECT_THROW(extract_audio(dir_ / "in.mp4", wav), FFmpegError);
  EXPECT_TRUE(names_in(wav.parent_path()).empty());

  // A good file from an earlier run stays as it was when a later run fails.
  settings.ffmpeg_path = "ffmpeg";
  extract_audio(video_with_sound(), wav);
  const std::string good = test::read_file(wav);
  const fs::path not_media = dir_ / "notes.mp4";
  test::write_file(not_media, "plain text, not a video");
  EXPECT_THROW(extract_audio(not_media, wav), FFmpegError);
  // The file is compared by content, as its name alone would not show whether the failed run had
  // overwritten it.
  EXPECT_EQ(test::read_file(wav), good);
  EXPECT_EQ(names_in(wav.parent_path()), std::set<std::string>{"audio.wav"});
}

}  // namespace
}  // namespace tarnwick
