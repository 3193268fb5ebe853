/*
 * Checks the subtitle files made from timed words, from single time stamps and line grouping up to
 * whole files compared byte for byte. Words are grouped into lines, their times are shifted to the
 * start of the clip, and each word gets a karaoke tag with its length in centiseconds. Listed
 * words are masked and characters with a meaning in ASS are escaped before the text is written.
 * Expected files are the shared header followed by the event lines.
 */
#include "app/pipeline/captions_internal.h"
#include "app/pipeline/captions.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Written out in full and not taken from the code under test, so a change to any style value shows
// up here. It ends with a line break, and events are appended directly.
const std::string HEADER =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1080\n"
    "PlayResY: 1920\n"
    "WrapStyle: 0\n"
    "ScaledBorderAndShadow: yes\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
    "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial Black,72,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,"
    "0,0,1,6,3,2,60,60,360,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

Word word(double start, double end, std::string text) { return Word{start, end, std::move(text)}; }

// Word i runs from i to i + 0.5 and carries its index in its text, so a test can tell which word
// landed where.
std::vector<Word> numbered_words(int n) {
  std::vector<Word> words;
  for (int i = 0; i < n; ++i) words.push_back(word(i, i + 0.5, " w" + std::to_string(i)));
  return words;
}

}  // namespace

// 3725.257 s is 1 h, 2 min and 5.257 s, giving 1:02:05.26. 0.125 and 0.375 are exact in binary, so
// they are true halves: 12.5 goes to 12 and 37.5 to 38. Negative times become zero.
TEST(Captions, TimestampsRoundHalfToEvenAndCarry) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0:00:00.00"},      {61.5, "0:01:01.50"},
      {3725.257, "1:02:05.26"}, {1.996, "0:00:02.00"},
      {59.996, "0:01:00.00"},   {3599.999, "1:00:00.00"},  // the carry runs on into the hours
      {-3.0, "0:00:00.00"},     {0.125, "0:00:00.12"},  // exact halves go to the even centisecond
      {0.375, "0:00:00.38"},    {36000.0 + 0.01, "10:00:00.01"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(detail::ass_time(seconds), want) << seconds;
}

TEST(Captions, LinesAreConsecutiveGroups) {
  // The default is four words to a line, so nine words give 4, 4 and 1.
  const auto lines = detail::group_into_lines(numbered_words(9));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 4u);
  EXPECT_EQ(lines[1].size(), 4u);
  ASSERT_EQ(lines[2].size(), 1u);
  EXPECT_EQ(lines[1][0].text, " w4");
  EXPECT_EQ(lines[2][0].text, " w8");

  EXPECT_TRUE(detail::group_into_lines({}).empty());
  EXPECT_EQ(detail::group_into_lines(numbered_words(4)).size(), 1u);
  EXPECT_EQ(detail::group_into_lines(numbered_words(5), 2).size(), 3u);
  // A line size of zero could not use up any words, so it is refused with an exception.
  EXPECT_THROW(detail::group_into_lines(numbered_words(3), 0), std::invalid_argument);
}

TEST(Captions, WorkedExampleIsReproducedByteForByte) {
  test::TempDir dir;
  const fs::path out = dir / "work" / "job" / "clip.ass";  // directories made as needed
  const std::vector<Word> words = {
      word(10.0, 10.4, " Hello"), word(10.4, 10.9, " world"), word(10.9, 11.3, " damn"),
      word(11.3, 11.62, " it!"),  word(11.7, 12.0, " Again"),
  };
  // The clip starts at 9.5, so the first line runs from 10.0 - 9.5 = 0.50 to 11.62 - 9.5 = 2.12. "
  // Hello" lasts 0.4 s and gets \k40. The fifth word opens a new line with its own start, 2.20. In
  // the masked word the first letter stays.
  EXPECT_EQ(build_ass_subtitles(words, 9.5, 15.0, out), out);
  EXPECT_EQ(test::read_file(out),
            HEADER +
                "Dialogue: 0,0:00:00.50,0:00:02.12,Default,,0,0,0,,"
                "{\\k40}Hello {\\k50}world {\\k40}d*** {\\k32}it!\n"
                "Dialogue: 0,0:00:02.20,0:00:02.50,Default,,0,0,0,,{\\k30}Again\n");

  // With censoring off the word is shown as spoken; the file is overwritten.
  build_ass_subtitles(words, 9.5, 15.0, out, 4, false);
  EXPECT_NE(test::read_file(out).find("{\\k40}damn {\\k32}it!"), std::string::npos);
}

TEST(Captions, NoWordsGiveTheHeaderAndOneEmptyLine) {
  test::TempDir dir;
  build_ass_subtitles({}, 0.0, 10.0, dir / "empty.ass");
  // The extra line break comes from the empty list of events; the header already ends with one.
  EXPECT_EQ(test::read_file(dir / "empty.ass"), HEADER + "\n");
}

TEST(Captions, EdgesOfWordsAndLines) {
  test::TempDir dir;
  const std::vector<Word> words = {
      word(4.9, 5.3, "  Early"),      // starts before the clip: the line starts at 0
      word(6.0, 6.0, " blink"),       // zero length: one centisecond
      word(6.25, 6.375, " half"),     // exactly 12.5 cs: to the even 12
      word(6.5, 6.875, " Scheiße,"),  // exactly 37.5 cs: to the even 38; not on the list
      word(8.0, 9.0, " shit"),
      word(9.0, 9.5, " new\nline"),  // a stray line break must not split the event
      word(9.5, 11.0, " late"),      // ends after the clip: the line is cut at its end
  };
  // The clip runs from 5.0 to 10.0. Cutting applies to the line and not to the word tags: " Early"
  // keeps its full \k40 although the line starts at 0, and " late" keeps \k150 although the line
  // ends at 5.00. The first line ends at 6.875 - 5.0 = 1.875 s, or 187.5 cs, which goes to the
  // even 188.
  build_ass_subtitles(words, 5.0, 10.0, dir / "c.ass");
  EXPECT_EQ(test::read_file(dir / "c.ass"),
            HEADER +
                "Dialogue: 0,0:00:00.00,0:00:01.88,Default,,0,0,0,,"
                "{\\k40}Early {\\k1}blink {\\k12}half {\\k38}Scheiße,\n"
                "Dialogue: 0,0:00:03.00,0:00:05.00,Default,,0,0,0,,"
                "{\\k100}s*** {\\k50}new line {\\k150}late\n");
}

TEST(Captions, BracesAndBackslashesInWordsShowAsText) {
  test::TempDir dir;
  const std::string wj = "\u2060";  // WORD JOINER: invisible, keeps a backslash apart
  const std::vector<Word> words = {
      word(0.0, 0.5, "{\\c&H0000FF&}red"),
      word(0.5, 1.0, "a}b{"),
      word(1.0, 1.5, "back\\Nslash\\"),
      word(1.5, 2.0, "{shit}"),  // masked as before, then escaped
  };
  // Braces get a backslash in front, while a backslash gets a word joiner behind it, so that "\N"
  // is not read as a line break. In "{shit}" the mask keeps the first character, the brace, and
  // stars the other five; escaping first would have changed what is masked.
  build_ass_subtitles(words, 0.0, 2.0, dir / "c.ass");
  EXPECT_EQ(test::read_file(dir / "c.ass"),
            HEADER + "Dialogue: 0,0:00:00.00,0:00:02.00,Default,,0,0,0,,"
                     "{\\k50}\\{\\" + wj + "c&H0000FF&\\}red {\\k50}a\\}b\\{ "
                     "{\\k50}back\\" + wj + "Nslash\\" + wj + " {\\k50}" +
                         "\\{*****\n");
}

TEST(Captions, UnwritablePathFailsWithTheSystemError) {
  test::TempDir dir;
  // A regular file stands where a directory is needed, so the path cannot be created whatever
  // rights the test runs with.
  test::write_file(dir / "file", "x");
  EXPECT_THROW(build_ass_subtitles({}, 0, 1, dir / "file" / "c.ass"), std::system_error);
}
