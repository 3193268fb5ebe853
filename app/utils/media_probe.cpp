/*
 * Runs ffprobe, parses its JSON and reads the duration from it. get_duration_seconds() chains the
 * other two functions; a caller that already holds the document passes it to duration_from_probe()
 * and spares a second ffprobe run.
 */
#include "app/utils/media_probe.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "app/config.h"
#include "app/utils/json_text.h"

namespace tarnwick {

nlohmann::json probe(const std::filesystem::path& path) {
  const std::string text = run({settings.ffprobe_path, "-v", "error", "-print_format", "json",
                                "-show_format", "-show_streams", path.string()});
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("ffprobe printed no readable JSON for " + path.string() + ": " +
                             e.what());
  }
}

double get_duration_seconds(const std::filesystem::path& path) {
  return duration_from_probe(probe(path), path);
}

double duration_from_probe(const nlohmann::json& doc, const std::filesystem::path& path) {
  const auto fmt = doc.find("format");
  if (fmt == doc.end() || !fmt->is_object() || !fmt->contains("duration"))
    throw std::runtime_error("ffprobe reported no duration for " + path.string());
  const auto& d = (*fmt)["duration"];
  // NaN marks an unusable value, so a member of another type, such as null, also ends in the throw
  // below.
  double value = NAN;
  if (d.is_number()) {
    value = d.get<double>();
  } else if (d.is_string()) {
    // from_chars, not stod: independent of the C locale, and no leading blanks or hex forms
    const std::string& s = d.get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole string must be consumed: "12.5" gives 12.5, while "12.5s" stops at the s and is
    // refused.
    if (ec != std::errc() || end != s.data() + s.size()) value = NAN;
  }
  // from_chars also accepts "inf" and "nan", so strings need this check as well.
  if (!std::isfinite(value) || value < 0)
    throw std::runtime_error("ffprobe reported a duration that is not a number for " +
                             path.string() + ": " + to_compact_json(d));
  return value;
}

}  // namespace tarnwick
