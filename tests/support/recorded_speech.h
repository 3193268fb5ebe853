// Real recorded speech with known text, for the speech tests and benchmarks: the studio prompts
// of Debian's asterisk-core-sounds-en (one speaker, 16 kHz G.722) with the texts the package
// lists, stitched into one recording with chosen pauses, and the word error rate of a
// transcript against them.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/models/transcript.h"

namespace tarnwick::test {

// Where asterisk-core-sounds-en-g722 puts the recordings.
extern const std::filesystem::path RECORDED_PROMPTS_DIR;

struct RecordedPrompt {
  std::string name;  // the file's stem: RECORDED_PROMPTS_DIR / (name + ".g722")
  std::string text;  // as the package lists it, with punctuation
};

// The prompts whose text is plain words (no digits, no sound descriptions) of at least
// `min_words` words and whose recording is installed, sorted by name. Empty when the package
// is missing.
std::vector<RecordedPrompt> recorded_prompts(size_t min_words = 4);

// The prompt called `name`; throws std::runtime_error when it is not listed.
RecordedPrompt recorded_prompt(const std::string& name);

// Lower-case words without punctuation; hyphens separate words, apostrophes stay.
std::vector<std::string> plain_words(const std::string& text);

struct StitchedSentence {
  std::string text;
  double start = 0;  // where its speech begins and ends in the stitched recording (s)
  double end = 0;
};

struct StitchedRecording {
  std::vector<float> samples;  // 16 kHz mono
  std::vector<StitchedSentence> sentences;
  double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// The prompts one after another: `lead` seconds of silence first and last, and between
// prompt i and i+1 a silence of pauses[i % pauses.size()] seconds (counted between the end of
// one's speech and the start of the next one's).
StitchedRecording stitch_prompts(std::span<const RecordedPrompt> prompts, std::span<const double> pauses,
                                 double lead = 0.5);

// 16-bit PCM WAV, 16 kHz mono.
void write_wav16k(const std::filesystem::path& path, std::span<const float> samples);

struct WordScore {
  size_t reference = 0;  // words in the reference
  size_t substitutions = 0, deletions = 0, insertions = 0;
  // For each hypothesis word, the reference word it was found equal to, or -1.
  std::vector<long> matched;
  double error_rate() const {
    return reference ? static_cast<double>(substitutions + deletions + insertions) / reference : 0.0;
  }
};

// The minimum edit distance alignment of the two word lists (plain_words form).
WordScore score_words(std::span<const std::string> reference, std::span<const std::string> hypothesis);

struct RecordedScore {
  WordScore words;
  size_t heard = 0;           // words in the transcript
  size_t placed = 0;          // correct words whose middle lies inside their sentence (±0.25 s)
  size_t correct = 0;         // correct words
  size_t empty = 0;           // words that end where they start (or earlier)
  double mean_start_error = 0;  // over sentences: |first correct word's start - speech start|, when that word is the sentence's first
  std::string report() const;
};

// The transcript against the recording's sentences.
RecordedScore score_transcript(const StitchedRecording& recording, const Transcript& transcript);

}  // namespace tarnwick::test
