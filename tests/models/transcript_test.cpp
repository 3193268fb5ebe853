/*
 * Covers two sides of a transcript: picking out words by time range, and writing and reading its
 * JSON. Range queries go through segments to their words, so the fixtures let word times and
 * segment ends disagree to show which of the two decides. The JSON tests fix the exact layout,
 * then feed written text back to the reader, and finally give the reader damaged documents and
 * look at the error text. Transcripts are built in memory, with no files involved.
 */
#include "app/models/transcript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using ::testing::HasSubstr;

Word word(double start, double end, const std::string& text) { return Word{start, end, text}; }

// Two segments: " Hello world." at 1.0-2.0, and " Good day" at 5.0-6.5 whose last word runs past
// the segment's end, as recognisers' word times sometimes do.
Transcript sample() {
  Transcript t;
  t.segments.push_back({1.0, 2.0, " Hello world.", {word(1.0, 1.4, " Hello"), word(1.5, 2.0, " world.")}});
  // " day" starts at 6.5, just as the segment ends, and runs on to 6.9. A query from 6.5 can
  // therefore find a word in a segment that is already over.
  t.segments.push_back({5.0, 6.5, " Good day", {word(5.0, 5.5, " Good"), word(6.5, 6.9, " day")}});
  return t;
}

// The brackets keep word borders and leading spaces visible, so a lost space or two merged words
// change the result.
std::string texts(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) out += "[" + w.text + "]";
  return out;
}

TEST(TranscriptRange, KeepsOnlyWordsWhollyInside) {
  // A word is kept when it starts no earlier than the range and ends no later. For 1.0 to 1.9, "
  // Hello" (1.0-1.4) fits, while " world." ends at 2.0 and drops out.
  const Transcript t = sample();
  struct Case {
    double start, end;
    const char* expected;
  } cases[] = {
      {0.0, 10.0, "[ Hello][ world.][ Good][ day]"},
      {1.0, 2.0, "[ Hello][ world.]"},   // boundaries are inclusive
      {1.2, 2.0, "[ world.]"},           // starts inside " Hello"
      {1.0, 1.9, "[ Hello]"},            // ends inside " world."
      {1.41, 1.49, ""},                  // between two words
      {2.0, 5.0, ""},                    // touches both segments, holds no word
      // The first segment ends exactly at the range's start, so it is still searched; here a
      // word of it lies at that instant.
      {6.5, 7.0, "[ day]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(t.words_in_range(c.start, c.end)), c.expected) << c.start << ".." << c.end;
  }
}

TEST(TranscriptRange, SegmentEndingExactlyAtStartIsSearched) {
  Transcript t;
  // Word times run past the segment end (5.0), which is what makes the rule visible.
  t.segments.push_back({4.0, 5.0, " late", {word(5.0, 5.3, " late")}});
  // Segment end and range start are both 5.0, and the word's 5.0-5.3 lies within 5.0-6.0, so the
  // segment is searched and the word found.
  EXPECT_EQ(texts(t.words_in_range(5.0, 6.0)), "[ late]");
  t.segments[0].end = 4.999;  // now it ends before the range: skipped whatever its words say
  EXPECT_EQ(texts(t.words_in_range(5.0, 6.0)), "");
}

TEST(TranscriptRange, TextInRangeJoinsStrippedWordsWithSingleSpaces) {
  const Transcript t = sample();
  EXPECT_EQ(t.text_in_range(1.0, 2.0), "Hello world.");
  EXPECT_EQ(t.text_in_range(0.0, 10.0), "Hello world. Good day");
  EXPECT_EQ(t.text_in_range(3.0, 4.0), "");
  Transcript padded;
  // The segment's own text is empty, yet the result is "a b": the text is put together from the
  // words. The tab is stripped like the spaces.
  padded.segments.push_back({0.0, 2.0, "", {word(0.0, 1.0, "  a\t"), word(1.0, 2.0, "b ")}});
  EXPECT_EQ(padded.text_in_range(0.0, 2.0), "a b");
}

TEST(TranscriptJson, ExactForm) {
  Transcript t;
  // 0.5 and 1.25 are exact in binary, so their printed form is not in doubt. The second segment
  // adds two cases: a whole number keeps its ".0", and an empty word list stays on one line.
  t.segments.push_back({0.5, 1.25, " Hi", {word(0.5, 1.25, " Hi")}});
  t.segments.push_back({2.0, 3.0, " (music)", {}});
  EXPECT_EQ(transcript_to_json(t),
            "{\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"start\": 0.5,\n"
            "      \"end\": 1.25,\n"
            "      \"text\": \" Hi\",\n"
            "      \"words\": [\n"
            "        {\n"
            "          \"start\": 0.5,\n"
            "          \"end\": 1.25,\n"
            "          \"text\": \" Hi\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"start\": 2.0,\n"
            "      \"end\": 3.0,\n"
            "      \"text\": \" (music)\",\n"
            "      \"words\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  // With no segments the array closes on the same line, and no line break follows the last brace.
  EXPECT_EQ(transcript_to_json(Transcript{}), "{\n  \"segments\": []\n}");
  EXPECT_TRUE(transcript_from_json("{\"segments\": []}").segments.empty());
}

TEST(TranscriptJson, RoundTripOutsideLatin1IsByteIdentical) {
  Transcript t;
  // The end time has 13 significant digits, so a writer that rounded to fewer would lose part of
  // it.
  t.segments.push_back({0.1, 2.345678901234, " こんにちは世界 🎉",
                        {word(0.1, 1.0, " こんにちは"), word(1.0, 2.345678901234, "世界 🎉")}});
  t.segments.push_back({3.0, 4.0, " naïve café — “quoted” \\ \"x\"", {word(3.0, 4.0, " 😀")}});
  const std::string json = transcript_to_json(t);
  EXPECT_THAT(json, HasSubstr("こんにちは世界 🎉"));  // written as it is, not as \u escapes
  EXPECT_THAT(json, ::testing::Not(HasSubstr("\\u")));
  const Transcript back = transcript_from_json(json);
  // Writing the parsed transcript again compares every written field at once. The checks below
  // then look at single values, in case both directions went wrong in the same way.
  EXPECT_EQ(transcript_to_json(back), json);
  ASSERT_EQ(back.segments.size(), 2u);
  EXPECT_EQ(back.segments[0].words[1].text, "世界 🎉");
  EXPECT_EQ(back.segments[0].end, 2.345678901234);
}

TEST(TranscriptJson, StrayBytesDoNotFailTheWrite) {
  Transcript t;
  // 0xC3 opens a two-byte UTF-8 sequence, but the text ends there, so the string is not valid
  // UTF-8.
  t.segments.push_back({0.0, 1.0, " caf\xC3", {word(0.0, 1.0, " caf\xC3")}});  // cut-off "é"
  const std::string json = transcript_to_json(t);
  EXPECT_THAT(json, HasSubstr(" caf\xEF\xBF\xBD"));  // U+FFFD
  EXPECT_NO_THROW(transcript_from_json(json));
}

TEST(TranscriptJson, ReadFailuresNameWhatIsWrong) {
  // A good word placed ahead of a broken one. The fault then sits at index 1, which shows that the
  // reported path carries the real position and not a fixed 0.
  const std::string word_ok = R"({"start": 0, "end": 1, "text": " a"})";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"{}", "transcript JSON: segments is missing"},
      {"[]", "the document is not an object"},
      {R"({"segments": {}})", "transcript JSON: segments is not an array"},
      {R"({"segments": [{"end": 1, "text": "", "words": []}]})", "segments[0].start is missing"},
      {R"({"segments": [{"start": 0, "text": "", "words": []}]})", "segments[0].end is missing"},
      {R"({"segments": [{"start": 0, "end": 1, "words": []}]})", "segments[0].text is missing"},
      {R"({"segments": [{"start": 0, "end": 1, "text": ""}]})", "segments[0].words is missing"},
      {R"({"segments": [{"start": "0", "end": 1, "text": "", "words": []}]})",
       "segments[0].start is not a number"},
      {R"({"segments": [{"start": 0, "end": 1, "text": 5, "words": []}]})",
       "segments[0].text is not a string"},
      {R"({"segments": [{"start": 0, "end": 1, "text": "", "words": [)" + word_ok +
           R"(, {"start": 1, "text": " b"}]}]})",
       "segments[0].words[1].end is missing"},
      {R"({"segments": [{"start": 0, "end": 1, "text": "", "words": [{"start": 1, "end": null, "text": ""}]}]})",
       "segments[0].words[0].end is not a number"},
      {R"({"segments": [7]})", "segments[0] is not an object"},
      {R"({"segments": [)", "not valid JSON"},
      {"", "not valid JSON"},
  };
  for (const Case& c : cases) {
    // The message matters here as well as the type, hence the explicit try. An exception not
    // derived from runtime_error passes the catch and fails the test.
    try {
      transcript_from_json(c.json);
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const std::runtime_error& e) {
      // A substring match lets a case give just the part of the message it is about.
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.json;
    }
  }
}

}  // namespace
}  // namespace tarnwick
