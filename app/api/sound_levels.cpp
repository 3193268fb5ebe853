/*
 * Measures how loud a stretch of a job's audio.wav is and answers the levels as JSON. get_levels
 * checks the range and the job first; sound_levels then clamps the range to the file, cuts it into
 * equal steps and reads them in order after a single seek. Each level is the step's RMS in
 * decibels, mapped onto 0 to 1.
 */
#include "app/api/sound_levels.h"

#include <httplib.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/api/http_util.h"
#include "app/config.h"
#include "app/db.h"
#include "app/utils/sound_file.h"

namespace tarnwick {

namespace {

// A strip is a few hundred pixels wide: more levels than this only cost bytes.
constexpr size_t MAX_LEVELS = 1200;
constexpr double FLOOR_DB = -60.0;

double _param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) throw HttpError(422, std::string(name) + " is required (seconds)");
  try {
    size_t used = 0;
    const std::string text = req.get_param_value(name);
    const double v = std::stod(text, &used);
    // stod stops at the first character it cannot use, so "12abc" gives 12 with used at 2, and it
    // accepts "nan" and "inf"; both cases are refused here, through the catch below.
    if (used != text.size() || !std::isfinite(v)) throw std::invalid_argument(name);
    return v;
  } catch (const std::exception&) {
    throw HttpError(422, std::string(name) + " must be a number of seconds");
  }
}

void get_levels(const httplib::Request& req, httplib::Response& res) {
  const double start = _param(req, "start");
  const double end = _param(req, "end");
  if (end <= start) throw HttpError(422, "end must be after start");
  Session session;
  const auto job = session.get_job(req.matches[1].str());
  if (!job) throw HttpError(404, "Job not found");
  SoundLevels levels;
  try {
    levels = sound_levels(settings.work_dir / job->id / "audio.wav", start, end);
  } catch (const std::runtime_error&) {
    throw HttpError(409, "The job's sound is not extracted yet");
  }
  send_json(res, 200,
            nlohmann::ordered_json{{"start", levels.start}, {"step", levels.step}, {"levels", levels.levels}});
}

}  // namespace

SoundLevels sound_levels(const std::filesystem::path& wav, double start, double end) {
  const SoundFile sound(wav, "cannot read");
  const SF_INFO& info = sound.info();
  SNDFILE* const file = sound.get();
  const double length = static_cast<double>(info.frames) / info.samplerate;
  SoundLevels out;
  out.start = std::clamp(start, 0.0, length);
  const double to = std::clamp(end, 0.0, length);
  // Up to 120 s the step stays at 0.1 s; beyond that it grows to hold the count at MAX_LEVELS: 600
  // s gives steps of 0.5 s.
  out.step = std::max(0.1, (to - out.start) / MAX_LEVELS);
  const auto per_level = static_cast<sf_count_t>(std::llround(out.step * info.samplerate));
  // A range wholly past the end of the file clamps to nothing and gives an empty list, not an
  // error.
  if (to <= out.start || per_level <= 0) return out;
  if (sf_seek(file, static_cast<sf_count_t>(out.start * info.samplerate), SEEK_SET) < 0)
    throw std::runtime_error("cannot seek in " + wav.string());
  std::vector<float> buffer(static_cast<size_t>(per_level * info.channels));
  // A part step at the end gets a level too: 0.25 s gives 3. The 1e-9 absorbs rounding: 1.0 to 1.1
  // divides to slightly over 1 and would otherwise count as 2.
  const auto count = static_cast<size_t>(std::ceil((to - out.start) / out.step - 1e-9));
  for (size_t i = 0; i < count; ++i) {
    const sf_count_t got = sf_readf_float(file, buffer.data(), per_level);
    if (got <= 0) break;
    double sum = 0;
    for (sf_count_t k = 0; k < got * info.channels; ++k) sum += double(buffer[k]) * buffer[k];
    const double rms = std::sqrt(sum / static_cast<double>(got * info.channels));
    // Silence has no logarithm, so it takes the floor directly. An RMS of 0.1 is -20 dB, which
    // becomes 40/60, stored as 0.667.
    const double db = rms > 0 ? 20 * std::log10(rms) : FLOOR_DB;
    const double level = std::clamp((db - FLOOR_DB) / -FLOOR_DB, 0.0, 1.0);
    out.levels.push_back(std::round(level * 1000) / 1000);
  }
  return out;
}

void register_sound_levels_route(httplib::Server& server) {
  server.Get(R"(/api/jobs/([^/]+)/levels)", get_levels);
}

}  // namespace tarnwick
