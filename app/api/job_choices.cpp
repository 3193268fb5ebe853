/*
 * Turns the choices sent with an upload (text fields) or an edit (a JSON object) into a
 * JobChoices, and copies one onto a Job. Both parsers share the crop and caption checks and throw
 * HttpError 422 at the first bad value, so a caller never gets a half-filled result. A choice that
 * was not sent stays unset, and apply_choices then leaves the job's own value alone.
 */
#include "app/api/job_choices.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "app/api/http_util.h"
#include "app/config.h"
#include "app/speech/hub_download.h"
#include "app/utils/ascii.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

[[noreturn]] void _refuse(const std::string& field, const std::string& expected,
                          const std::string& got) {
  // The cut counts bytes and may split a UTF-8 character; send_json replaces the broken part when
  // the error is answered.
  std::string shown = got.size() > 40 ? got.substr(0, 40) + "..." : got;
  throw HttpError(422, field + ": expected " + expected + ", got '" + shown + "'");
}

CropMode _crop_mode(const std::string& v) {
  try {
    return crop_mode_from_text(v);
  } catch (const std::invalid_argument&) {
    // _refuse never returns, so no return statement is needed after the catch.
    _refuse("crop_mode", "one of blur_pad, center_crop, face_follow", v);
  }
}

CaptionStyle _caption_style(const std::string& v) {
  try {
    return caption_style_from_text(v);
  } catch (const std::invalid_argument&) {
    _refuse("caption_style", "one of karaoke, active_word, pop", v);
  }
}

// A plain decimal number: no sign games, exponents, "inf" or trailing text.
std::optional<double> _number(const std::string& v) {
  if (v.empty() || v.size() > 32) return std::nullopt;
  // Runs before from_chars, which would itself accept "-5", "1e3" and "inf".
  for (char c : v)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // Comparing the end pointer refuses a partly read value: "1.2.3" passes the character test, but
  // parsing stops after "1.2".
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string _seconds_range() {
  return "a number of seconds from " + shortest_number_text(CLIP_SECONDS_LOWEST) + " to " +
         shortest_number_text(CLIP_SECONDS_HIGHEST);
}

double _seconds(const char* field, const std::string& v) {
  const auto d = _number(v);
  // Both limits are themselves allowed.
  if (!d || *d < CLIP_SECONDS_LOWEST || *d > CLIP_SECONDS_HIGHEST)
    _refuse(field, _seconds_range(), v);
  return *d;
}

}  // namespace

bool is_choice_field(const std::string& name) {
  for (const char* known :
       {"crop_mode", "max_clips", "min_seconds", "max_seconds", "censor", "caption_style",
        "whisper_model"})
    if (name == known) return true;
  return false;
}

JobChoices upload_choices_from_fields(const std::map<std::string, std::string>& fields) {
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto it = fields.find(name);
    // A field sent empty counts as not sent, so a blank form input is no error.
    if (it == fields.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  JobChoices c;
  if (const auto v = field("crop_mode")) c.crop_mode = _crop_mode(*v);
  if (const auto v = field("max_clips")) {
    const auto d = _number(*v);
    // Any whole value passes however it is written: "5.0" gives 5, while "2.5" is refused because
    // its floor is 2. The range check also keeps the cast below exact.
    if (!d || *d != std::floor(*d) || *d < MAX_CLIPS_LOWEST || *d > MAX_CLIPS_HIGHEST)
      _refuse("max_clips", "a whole number from 1 to 20", *v);
    c.max_clips = static_cast<long long>(*d);
  }
  if (const auto v = field("min_seconds")) c.min_seconds = _seconds("min_seconds", *v);
  if (const auto v = field("max_seconds")) c.max_seconds = _seconds("max_seconds", *v);
  if (c.min_seconds || c.max_seconds) {
    // A limit sent alone is compared with the server's setting for the other one. With a
    // highlight_max_seconds of 60, min_seconds "60" alone is refused, since equal limits fail too.
    // The error names the field the user sent, or min_seconds when both were.
    const double lo = c.min_seconds.value_or(settings.highlight_min_seconds);
    const double hi = c.max_seconds.value_or(settings.highlight_max_seconds);
    if (!(lo < hi)) {
      const char* name = c.min_seconds ? "min_seconds" : "max_seconds";
      throw HttpError(422, std::string(name) + ": min_seconds (" + shortest_number_text(lo) +
                               ") must be less than max_seconds (" + shortest_number_text(hi) +
                               ")");
    }
  }
  if (const auto v = field("censor")) {
    const std::string t = ascii_lower(*v);
    if (t == "true" || t == "1" || t == "on")
      c.censor = true;
    else if (t == "false" || t == "0" || t == "off")
      c.censor = false;
    else
      _refuse("censor", "true or false", *v);
  }
  if (const auto v = field("caption_style")) c.caption_style = _caption_style(*v);
  if (const auto v = field("whisper_model")) {
    const auto& sizes = whisper_sizes();
    // The match is exact and case-sensitive, unlike censor above.
    if (std::none_of(sizes.begin(), sizes.end(), [&](const WhisperSize& s) { return *v == s.name; })) {
      std::string names;
      for (const WhisperSize& s : sizes) names += (names.empty() ? "" : ", ") + std::string(s.name);
      _refuse("whisper_model", "one of " + names, *v);
    }
    c.whisper_model = *v;
  }
  return c;
}

JobChoices edit_choices_from_json(const nlohmann::json& body) {
  JobChoices c;
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = body.find(name);
    // An explicit null means the same as a missing member.
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) _refuse(name, "a string", it->dump());
    return it->get<std::string>();
  };
  // The clip limits chose the moments when the video was processed; the clips are made.
  for (const char* fixed : {"max_clips", "min_seconds", "max_seconds"})
    if (const auto it = body.find(fixed); it != body.end() && !it->is_null())
      throw HttpError(422, std::string(fixed) +
                               ": the clips are chosen when the video is processed and cannot be "
                               "chosen again; upload the video again with the new value");
  if (const auto v = text("crop_mode")) c.crop_mode = _crop_mode(*v);
  if (const auto v = text("caption_style")) c.caption_style = _caption_style(*v);
  if (const auto it = body.find("censor"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) _refuse("censor", "true or false", it->dump());
    c.censor = it->get<bool>();
  }
  // Tests whether a choice was given, not its value, so {"censor": false} is a valid edit. An
  // empty object, or one holding only nulls, ends here.
  if (!c.crop_mode && !c.caption_style && !c.censor)
    throw HttpError(422, "crop_mode: give crop_mode, caption_style and/or censor");
  return c;
}

// Copies only the choices that are set, so a censor of false still overwrites the job's value
// while an unset one does not. Nothing is checked here: the values must come from the parsers
// above.
void apply_choices(const JobChoices& c, Job& job) {
  if (c.crop_mode) job.crop_mode = *c.crop_mode;
  if (c.max_clips) job.max_clips = c.max_clips;
  if (c.min_seconds) job.min_seconds = c.min_seconds;
  if (c.max_seconds) job.max_seconds = c.max_seconds;
  if (c.censor) job.censor = c.censor;
  if (c.caption_style) job.caption_style = c.caption_style;
  if (c.whisper_model) job.whisper_model = c.whisper_model;
}

}  // namespace tarnwick
