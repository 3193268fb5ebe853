/*
 * Writes job and clip records as JSON text, appending to one output string. Each record's member
 * list drives the output, and the member's type picks the overload that writes its value. Brackets
 * and commas of arrays go directly into that same string, so their order relative to the writer's
 * calls matters.
 */
#include "app/models/views.h"

#include <type_traits>

#include "app/models/record_members.h"
#include "app/utils/json_text.h"

namespace tarnwick {

namespace {

void _value(JsonObjectWriter& w, const char* name, const std::string& v) { w.text(name, v); }
// An int would not compile here: it converts equally well to long long, double and bool.
void _value(JsonObjectWriter& w, const char* name, long long v) { w.integer(name, v); }
void _value(JsonObjectWriter& w, const char* name, double v) { w.number(name, v); }
void _value(JsonObjectWriter& w, const char* name, bool v) { w.boolean(name, v); }
void _value(JsonObjectWriter& w, const char* name, DateTime v) { w.text(name, to_iso(v)); }
template <class Enum>
  requires std::is_enum_v<Enum>
void _value(JsonObjectWriter& w, const char* name, Enum v) {
  w.text(name, to_text(v));
}
// The inner call picks the overload for the contained type, so those overloads must stand above
// this template.
template <class T>
void _value(JsonObjectWriter& w, const char* name, const std::optional<T>& v) {
  if (v)
    _value(w, name, *v);
  else
    w.raw(name, "null");
}

// The members a view shows, in the order of the record's member list.
template <class R>
void _shown_members(JsonObjectWriter& w, const R& record) {
  for_each_record_member<R>([&](const auto& m) {
    if (m.shown) _value(w, m.name, record.*(m.field));
  });
}

void _append_clip(std::string& out, const Clip& clip) {
  JsonObjectWriter w(out);
  _shown_members(w, clip);
  w.close();
}

}  // namespace

std::string job_list_text(const std::vector<std::shared_ptr<Job>>& jobs) {
  std::string out = "[";
  out.reserve(jobs.size() * 400 + 2);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i) out += ',';
    JsonObjectWriter w(out);
    _shown_members(w, *jobs[i]);
    w.close();
  }
  out += ']';
  return out;
}

std::string job_with_clips_text(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips,
                                const std::function<void(JsonObjectWriter&)>& more) {
  std::string out;
  out.reserve(512 + clips.size() * 1024);
  JsonObjectWriter w(out);
  _shown_members(w, job);
  // The array goes straight into out, which w also appends to, so nothing may be written between
  // this key and the bracket.
  w.key("clips");
  out += '[';
  for (size_t i = 0; i < clips.size(); ++i) {
    if (i) out += ',';
    _append_clip(out, *clips[i]);
  }
  out += ']';
  // Runs before close() so that its members land inside the job's object.
  if (more) more(w);
  w.close();
  return out;
}

std::string clip_read_text(const Clip& clip) {
  std::string out;
  out.reserve(1024);
  _append_clip(out, clip);
  return out;
}

}  // namespace tarnwick
