/*
 * Converts the job and clip enumerations to and from their text, and makes the timestamps and ids
 * that new records start with. One constexpr table per enumeration serves both directions, so
 * to_text and its inverse cannot disagree. The conversions throw std::invalid_argument for a value
 * or text that has no row.
 */
#include "app/models/job.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/platform/random.h"

namespace tarnwick {

namespace {

// N must equal the number of rows. More rows do not compile, but fewer leave zero-filled entries
// that pair the first enumerator with an empty text, so an empty string would then be read as
// PENDING, for example.
template <typename Enum, size_t N>
struct EnumTexts {
  std::pair<Enum, std::string_view> items[N];

  std::string_view text(Enum e) const {
    for (const auto& [value, name] : items)
      if (value == e) return name;
    throw std::invalid_argument("unknown enumeration value");
  }
  // Matches the exact text, so case counts: "Pending" is refused. `type` serves only the error
  // message.
  Enum value(std::string_view t, const char* type) const {
    for (const auto& [value, name] : items)
      if (name == t) return value;
    throw std::invalid_argument("'" + std::string(t) + "' is not a valid " + type);
  }
};

constexpr EnumTexts<JobStatus, 9> JOB_STATUS_TEXTS{{
    {JobStatus::PENDING, "pending"},
    {JobStatus::EXTRACTING_AUDIO, "extracting_audio"},
    {JobStatus::TRANSCRIBING, "transcribing"},
    {JobStatus::FINDING_HIGHLIGHTS, "finding_highlights"},
    {JobStatus::RENDERING, "rendering"},
    {JobStatus::COMPLETED, "completed"},
    {JobStatus::FAILED, "failed"},
    {JobStatus::CANCELLING, "cancelling"},
    {JobStatus::CANCELLED, "cancelled"},
}};

constexpr EnumTexts<ClipStatus, 4> CLIP_STATUS_TEXTS{{
    {ClipStatus::PENDING, "pending"},
    {ClipStatus::RENDERING, "rendering"},
    {ClipStatus::COMPLETED, "completed"},
    {ClipStatus::FAILED, "failed"},
}};

constexpr EnumTexts<CropMode, 3> CROP_MODE_TEXTS{{
    {CropMode::CENTER_CROP, "center_crop"},
    {CropMode::BLUR_PAD, "blur_pad"},
    {CropMode::FACE_FOLLOW, "face_follow"},
}};

constexpr EnumTexts<CaptionStyle, 3> CAPTION_STYLE_TEXTS{{
    {CaptionStyle::KARAOKE, "karaoke"},
    {CaptionStyle::ACTIVE_WORD, "active_word"},
    {CaptionStyle::POP, "pop"},
}};

}  // namespace

std::string_view to_text(JobStatus s) { return JOB_STATUS_TEXTS.text(s); }
std::string_view to_text(ClipStatus s) { return CLIP_STATUS_TEXTS.text(s); }
std::string_view to_text(CropMode m) { return CROP_MODE_TEXTS.text(m); }
std::string_view to_text(CaptionStyle s) { return CAPTION_STYLE_TEXTS.text(s); }

JobStatus job_status_from_text(std::string_view t) { return JOB_STATUS_TEXTS.value(t, "JobStatus"); }
ClipStatus clip_status_from_text(std::string_view t) {
  return CLIP_STATUS_TEXTS.value(t, "ClipStatus");
}
CropMode crop_mode_from_text(std::string_view t) { return CROP_MODE_TEXTS.value(t, "CropMode"); }
CaptionStyle caption_style_from_text(std::string_view t) {
  return CAPTION_STYLE_TEXTS.value(t, "CaptionStyle");
}

DateTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string to_iso(DateTime t) {
  using namespace std::chrono;
  // floor, not truncation: a time before 1970 must still get a microsecond part in [0, 1e6).
  const auto secs = floor<seconds>(t);
  // With t one microsecond before 1970, secs is -1 and micros is 999999, which prints as
  // 1969-12-31T23:59:59.999999.
  const long long micros = (t - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  char buf[48];
  // n is the length written so far, 19 for a four-digit year, and is where the fraction is
  // appended.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                        int(time.minutes().count()), int(time.seconds().count()));
  // Padding to six digits keeps the place value: 42 microseconds must read .000042, not .42.
  if (micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06lld", micros);
  return buf;
}

std::string new_id() {
  unsigned char b[16];
  platform::random_bytes(b, sizeof b);
  // Keeps the low four random bits and fixes the high four, so 0xff becomes 0x4f and the third
  // group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps six random bits, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A hyphen goes before these bytes, giving groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[b[i] >> 4]);
    out.push_back(HEX[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarnwick
