// The members of the stored records, each listed once: its name, its field and whether the
// JSON view shows it. The store's columns (app/db.cpp) and the views (app/models/views.cpp) are
// both made from these lists, so a member added here is stored, read and shown alike. The
// order is that of the store's columns and of the views' members; clients see that order.
// What is not made from them: the SQL schema and its added columns in app/db.cpp (the text an
// existing database was made with, which must not change) and the front end's types.
#pragma once

#include <tuple>

#include "app/models/job.h"

namespace tarnwick {

template <class R, class T>
struct RecordMember {
  const char* name;
  T R::*field;
  bool shown;  // in the JSON view; false: stored only
};

template <class R, class T>
constexpr RecordMember<R, T> shown_member(const char* name, T R::*field) {
  return {name, field, true};
}

template <class R, class T>
constexpr RecordMember<R, T> stored_member(const char* name, T R::*field) {
  return {name, field, false};
}

template <class R>
struct RecordMembers;

template <>
struct RecordMembers<Job> {
  static constexpr auto ALL = std::make_tuple(
      shown_member("id", &Job::id),
      shown_member("filename", &Job::filename),
      stored_member("source_path", &Job::source_path),  // a path on this machine: never shown
      shown_member("status", &Job::status),
      shown_member("progress", &Job::progress),
      shown_member("current_step_label", &Job::current_step_label),
      shown_member("error_message", &Job::error_message),
      shown_member("duration_seconds", &Job::duration_seconds),
      shown_member("crop_mode", &Job::crop_mode),
      shown_member("created_at", &Job::created_at),
      shown_member("updated_at", &Job::updated_at),
      shown_member("max_clips", &Job::max_clips),
      shown_member("min_seconds", &Job::min_seconds),
      shown_member("max_seconds", &Job::max_seconds),
      shown_member("censor", &Job::censor),
      shown_member("caption_style", &Job::caption_style),
      shown_member("whisper_model", &Job::whisper_model),
      shown_member("speech_engine", &Job::speech_engine),
      shown_member("speech_model", &Job::speech_model),
      shown_member("speech_notice", &Job::speech_notice));
};

template <>
struct RecordMembers<Clip> {
  static constexpr auto ALL = std::make_tuple(
      shown_member("id", &Clip::id),
      shown_member("job_id", &Clip::job_id),
      shown_member("start_time", &Clip::start_time),
      shown_member("end_time", &Clip::end_time),
      shown_member("title", &Clip::title),
      shown_member("reason", &Clip::reason),
      shown_member("virality_score", &Clip::virality_score),
      shown_member("transcript_text", &Clip::transcript_text),
      shown_member("status", &Clip::status),
      shown_member("output_path", &Clip::output_path),
      stored_member("created_at", &Clip::created_at),  // the page shows the job's times only
      stored_member("updated_at", &Clip::updated_at),
      stored_member("revision", &Clip::revision));  // the store's render bookkeeping
};

// Calls f(member) for each member of R, in order.
template <class R, class F>
constexpr void for_each_record_member(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, RecordMembers<R>::ALL);
}

}  // namespace tarnwick
