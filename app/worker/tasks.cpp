#include "app/worker/tasks.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <initializer_list>
#include <vector>

#include "app/config.h"
#include "app/highlights/client.h"
#include "app/pipeline/audio_extract.h"
#include "app/pipeline/caption_words.h"
#include "app/pipeline/captions.h"
#include "app/pipeline/energy_detection.h"
#include "app/pipeline/quack_censor.h"
#include "app/pipeline/render.h"
#include "app/speech/transcription.h"
#include "app/utils/atomic_file.h"
#include "app/utils/cancellation.h"
#include "app/utils/demangle.h"
#include "app/utils/disk_errors.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "app/utils/read_file.h"
#include "app/utils/tool_arguments.h"
#include "app/utils/utf8.h"
#include "app/worker/job_control.h"
#include "app/worker/job_lifecycle.h"
#include "app/worker/queue.h"
#include "app/worker/tasks_internal.h"
#include "app/worker/time_left.h"
#include "app/utils/utf8_path.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t TRACE_TAIL_CHARS = 2000;

// The diagnostic for a failed step: where it failed, then a last line with the failure's kind
// and its message.
std::string _diagnostic(const std::exception& e, const std::string& stage) {
  return "Failed while " + stage + "\n" + demangled_type_name(typeid(e)) + ": " + e.what();
}

std::string _tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

double _seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Keeps this machine's speed of a stage for the time-left estimates of later jobs. A failure
// to store it costs only an estimate, never the job.
void _record_speed(Session& session, const char* stage, double work_seconds,
                   double media_seconds) {
  if (media_seconds <= 0) return;
  try {
    session.record_stage_speed(stage, work_seconds / media_seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot keep the speed of %s: %s\n", stage, e.what());
  }
}

// A failure whose message is already written for the user: its first line says what is wrong in
// plain words, technical detail may follow on the next lines.
class PlainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void _replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Messages reach the page: the data folder's absolute location (the user's home, their name)
// is left out, its folders keep their short names ("uploads/<id>.mp4").
std::string _without_data_paths(std::string text) {
  std::vector<std::pair<std::string, std::string>> names;
  std::error_code ec;
  for (const auto& [dir, name] :
       {std::pair{settings.upload_dir, "uploads"}, std::pair{settings.output_dir, "outputs"},
        std::pair{settings.work_dir, "work"}}) {
    names.emplace_back(fs::absolute(dir, ec).lexically_normal().string(), name);
    names.emplace_back(fs::weakly_canonical(dir, ec).string(), name);
  }
  if (const fs::path& data = locations().app_data_dir; !data.empty())
    names.emplace_back(fs::absolute(data, ec).lexically_normal().string(), ".");
  // Longer paths first, so a folder inside the data folder keeps its own name.
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (auto& [path, name] : names) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() > 1) _replace_all(text, path, name);
  }
  return text;
}

void _log_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The source file as ffprobe sees it: its duration, or a plain failure when it cannot give
// clips (gone, not a video, no sound track).
double _probe_source(const Job& job) {
  const fs::path source = utf8_path(job.source_path);
  std::error_code ec;
  if (!fs::exists(source, ec))
    throw PlainError("The uploaded video \"" + job.filename +
                     "\" is no longer in the uploads folder; upload it again.");
  nlohmann::json doc;
  try {
    doc = probe(source);
  } catch (const FFmpegError& e) {
    // ffprobe -v error prints "<path>: <reason>"; the reason is what the user can act on.
    const std::string what = e.what();
    std::string reason;
    const size_t body = what.find('\n');
    if (body != std::string::npos) {
      std::istringstream lines(what.substr(body + 1));
      for (std::string line; std::getline(lines, line);)
        if (!strip_whitespace(line).empty()) reason = std::string(strip_whitespace(line));
    }
    if (const size_t colon = reason.rfind(": "); colon != std::string::npos)
      reason = reason.substr(colon + 2);
    if (reason.empty()) reason = "ffprobe could not read it";
    throw PlainError("This file is not a video that can be read (" + reason + ").\n" + what);
  }
  bool has_video = false, has_audio = false;
  if (const auto streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
    for (const auto& st : *streams) {
      const std::string type = st.value("codec_type", "");
      // A cover picture is a video stream of one frame; it gives no clips.
      const bool cover =
          st.contains("disposition") && st["disposition"].value("attached_pic", 0) == 1;
      has_video |= type == "video" && !cover;
      has_audio |= type == "audio";
    }
  }
  if (!has_video) throw PlainError("This file has no picture to cut clips from.");
  if (!has_audio) throw PlainError("This video has no sound track.");
  return duration_from_probe(doc, source);
}

// The job's transcript: the cache when present, else made again from audio.wav (itself made
// again from the upload when missing). Deleting a cache file is always safe.
Transcript _job_transcript(const Job& job, const fs::path& work_dir,
                           const std::function<void(double)>& on_progress = {},
                           const SpeechRequest* speech = nullptr, HeardWith* heard = nullptr) {
  const fs::path transcript_file = work_dir / "transcript.json";
  const fs::path audio = work_dir / "audio.wav";
  if (fs::exists(transcript_file)) {
    try {
      return transcript_from_json(read_file(transcript_file));
    } catch (const std::exception& e) {
      throw PlainError("The job's transcript cache work/" + job.id +
                       "/transcript.json cannot be read; delete it to have it made again.\n" +
                       e.what());
    }
  }
  if (!fs::exists(audio)) {
    std::error_code ec;
    if (!fs::exists(utf8_path(job.source_path), ec))
      throw PlainError("The job's transcript cache is gone and so is the uploaded video \"" +
                       job.filename + "\"; upload it again.");
    extract_audio(utf8_path(job.source_path), audio);
  }
  SpeechRequest request;
  if (speech) request = *speech;
  if (request.whisper_model.empty()) request.whisper_model = job.whisper_model.value_or("");
  HeardWith ignored;
  Transcript transcript = transcribe(audio, request, heard ? *heard : ignored, on_progress);
  write_file_atomically(transcript_file, transcript_to_json(transcript));
  return transcript;
}

// What a render must hold before it may replace the clip's file: a picture, a sound track and
// about the clip's length. ffmpeg exits 0 for a range past the video's end and writes an MP4
// without streams.
void _check_render(const fs::path& file, double start, double end) {
  const double expected = std::max(0.1, end - start);
  const std::string range = format_fixed(start, 1) + " to " + format_fixed(end, 1) + " s";
  nlohmann::json doc;
  try {
    doc = probe(file);
  } catch (const std::exception& e) {
    throw PlainError("The render of " + range + " cannot be read back.\n" + e.what());
  }
  bool has_video = false, has_audio = false;
  if (const auto streams = doc.find("streams"); streams != doc.end() && streams->is_array())
    for (const auto& st : *streams) {
      has_video |= st.value("codec_type", "") == "video";
      has_audio |= st.value("codec_type", "") == "audio";
    }
  if (!has_video || !has_audio)
    throw PlainError("The render of " + range + " came out without " +
                     (has_video   ? "sound"
                      : has_audio ? "picture"
                                  : "picture or sound") +
                     ": the video has nothing there.");
  double got = 0;
  try {
    got = duration_from_probe(doc, file);
  } catch (const std::exception& e) {
    throw PlainError("The render of " + range + " has no readable length.\n" + e.what());
  }
  // A frame or an audio packet either way is normal; a range that runs past the video's end
  // comes out short.
  if (std::abs(got - expected) > 0.25 + 0.02 * expected)
    throw PlainError("The render of " + range + " is " + format_fixed(got, 1) +
                     " s long instead of " + format_fixed(expected, 1) +
                     " s: the video ends before the clip does.");
}

// Removes the scratch files of one render on every way out, a store failure after publishing
// included; a file already moved into place is no longer there to remove.
class ScratchFiles {
 public:
  ScratchFiles(std::initializer_list<fs::path> files) : files_(files) {}
  ~ScratchFiles() {
    for (const fs::path& file : files_) {
      std::error_code ec;
      fs::remove(file, ec);  // best effort: a leftover costs disk space, never a wrong file
    }
  }
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

 private:
  std::vector<fs::path> files_;
};

}  // namespace

std::string model_download_label(std::uint64_t done, std::uint64_t total) {
  const auto mb = [](std::uint64_t bytes) { return std::to_string(bytes / 1'000'000); };
  return std::string(MODEL_DOWNLOAD_LABEL) + ": " + mb(std::min(done, total)) + " of " +
         mb(std::max<std::uint64_t>(total, 1'000'000)) + " MB";
}

fs::path job_work_dir(const std::string& job_id) {
  fs::path dir = settings.work_dir / job_id;
  fs::create_directories(dir);
  return dir;
}

void detail::render_single_clip(Session& session, const std::shared_ptr<Job>& job,
                                const std::shared_ptr<Clip>& clip, const Transcript& transcript,
                                const fs::path& work_dir, bool only_if_waiting) {
  // Times, words and the job's choices of one revision; read again here, so an edit committed
  // before this point is rendered.
  const std::optional<RenderInputs> in = begin_clip_render(session, job, clip, only_if_waiting);
  if (!in) return;

  // Render, censor and check under scratch names in the work folder; only a finished, checked,
  // censored file ever takes the name outputs/<clip id>.mp4, in one step. Any failure leaves the
  // previous file there.
  const double start = in->start_time;
  const double end = in->end_time;
  const fs::path output = settings.output_dir / (clip->id + ".mp4");
  const fs::path rendered = work_dir / (clip->id + "_render.mp4");
  const fs::path censored = work_dir / (clip->id + "_censored.mp4");
  const fs::path poster = work_dir / (clip->id + "_poster.jpg");
  const ScratchFiles scratch{rendered, censored, poster};
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  bool published = false;
  try {
    const std::vector<Word> words = clip_caption_words(in->words_json, transcript, start, end);
    const bool censor = in->censor.value_or(settings.censor_profanity);
    const fs::path ass =
        build_ass_subtitles(words, start, end, work_dir / (clip->id + ".ass"), 4, censor,
                            in->caption_style.value_or(CaptionStyle::KARAOKE));
    render_clip(utf8_path(job->source_path), start, end, in->crop_mode, ass, rendered, work_dir);
    fs::path finished = rendered;
    if (censor) {
      const auto windows = find_profane_windows(words, start, end);
      if (!windows.empty())
        finished = apply_quack_censor(rendered, windows, censored, quack_gain_db(rendered));
    }
    _check_render(finished, start, end);
    render_poster(finished, poster);

    // Changed while this render ran: the render queued by the change makes the file, and the
    // clip stays pending for it.
    const bool current = finish_clip_render(session, job, clip, in->revision, [&] {
      fs::create_directories(output.parent_path());
      move_file_into_place(finished, output);
      move_file_into_place(poster, settings.output_dir / (clip->id + ".jpg"));
      published = true;
      clip->output_path = fs::absolute(output).string();
    });
    if (current) _record_speed(session, STAGE_RENDER, _seconds_since(began), end - start);
  } catch (const Cancelled&) {
    stop_clip_render(session, clip, in->revision);
    throw;
  } catch (const std::exception& e) {
    // The file is out and only the store refused: the clip is settled at the next start.
    if (published) throw;
    // A full disk is said first, in words the user can act on; ffmpeg's text follows.
    const auto disk = disk_problem(e);
    failure = disk ? *disk + "\n" + e.what() : std::string(e.what());
  }
  if (failure) fail_clip_render(session, job, clip, in->revision, _without_data_paths(*failure));
}

void rerender_clip(const std::string& clip_id) {
  Session session;
  const auto clip = session.get_clip(clip_id);
  if (!clip) return;
  const std::string job_id = clip->job_id;
  const JobRun run(job_id);
  // A delete that came before the run was registered has removed the rows by now.
  const auto job = session.get_job(job_id);
  if (!job) return;
  session.refresh(*clip);
  if (clip->status != ClipStatus::PENDING && clip->status != ClipStatus::RENDERING)
    return;  // rendered meanwhile, at its latest revision
  const long long revision = clip->revision;
  fs::path work_dir;
  Transcript transcript;
  try {
    work_dir = job_work_dir(job->id);
    transcript = _job_transcript(*job, work_dir);
  } catch (const Cancelled&) {
    return;  // the job is being deleted
  } catch (const std::exception& e) {
    // The clip must not wait for ever for a render that cannot happen.
    fail_clip_render(session, job, clip, revision, _without_data_paths(e.what()));
    throw;
  }
  try {
    detail::render_single_clip(session, job, clip, transcript, work_dir, true);
  } catch (const Cancelled&) {
    // The job is being deleted: nothing to report.
  }
}

namespace {

// One run of process_video: what its steps share. `stage` names the work in progress for a
// failure's message; `yielded` counts the seconds this job gave way to renders the user asked
// for, which are no part of any stage's measured speed.
struct JobRunSteps {
  JobRunSteps(Session& s, const std::shared_ptr<Job>& j) : session(s), job(j) {}

  Session& session;
  const std::shared_ptr<Job>& job;
  fs::path work_dir;
  std::string stage = "preparing the job";
  double yielded = 0.0;

  void start_step(JobStatus status) {
    assert(job_step(status) != nullptr);  // only the statuses of the table of steps are steps
    yielded += run_waiting_urgent_tasks();
    advance_job(session, job, [&](Job& j) {
      j.status = status;
      j.current_step_label = job_step(status)->label;
      j.progress = step_progress(status, 0.0);
    });
  }

  void progress(JobStatus status, double fraction) {
    advance_job(session, job, [&](Job& j) { j.progress = step_progress(status, fraction); });
  }
};

// The sound of the source (audio.wav) and its loud moments (energy.json), each made unless
// cached. Stores the source's duration on the job and returns it in `duration`.
std::vector<EnergySpike> _sound_step(JobRunSteps& r, double& duration) {
  const fs::path source = utf8_path(r.job->source_path);
  const fs::path audio = r.work_dir / "audio.wav";
  const fs::path energy = r.work_dir / "energy.json";

  r.start_step(JobStatus::EXTRACTING_AUDIO);

  r.stage = "probing the source video";
  duration = _probe_source(*r.job);
  r.stage = "extracting audio";
  const auto began = std::chrono::steady_clock::now();
  const bool extracting = !fs::exists(audio) || !fs::exists(energy);
  if (!fs::exists(audio)) extract_audio(source, audio);
  advance_job(r.session, r.job, [&](Job& j) {
    j.duration_seconds = duration;
    j.progress = step_progress(JobStatus::EXTRACTING_AUDIO, 0.5);
  });

  r.stage = "detecting loudness spikes";
  std::vector<EnergySpike> spikes;
  if (fs::exists(energy)) {
    spikes = spikes_from_json(read_file(energy));
  } else {
    spikes = detect_energy_spikes(audio, settings.energy_window_seconds, settings.energy_std_threshold);
    write_file_atomically(energy, spikes_to_json(spikes));
  }
  if (extracting) _record_speed(r.session, STAGE_AUDIO, _seconds_since(began), duration);
  r.progress(JobStatus::EXTRACTING_AUDIO, 1.0);
  return spikes;
}

// The transcript (transcript.json unless cached), with what it was heard with stored on the
// job and the progress moved through the step's range as the audio is done.
Transcript _transcribe_step(JobRunSteps& r, double duration) {
  r.start_step(JobStatus::TRANSCRIBING);

  r.stage = "transcribing";
  // Transcription is the longest step: move progress through its range as audio is done, at
  // most about once a second so the store is not flooded.
  auto last = std::chrono::steady_clock::now();
  const auto began = last;
  const bool transcribing = !fs::exists(r.work_dir / "transcript.json");
  long long shown = step_progress(JobStatus::TRANSCRIBING, 0.0);
  const double yielded_before = r.yielded;
  HeardWith heard;
  bool heard_stored = false;
  const auto store_heard = [&] {
    heard_stored = true;
    advance_job(r.session, r.job, [&](Job& j) {
      j.current_step_label = job_step(JobStatus::TRANSCRIBING)->label;  // after a download
      j.speech_engine = heard.engine;
      j.speech_model = heard.model;
      j.speech_notice = heard.notice ? std::optional(_without_data_paths(*heard.notice)) : std::nullopt;
    });
  };
  SpeechRequest speech;
  // The model's first use fetches it: a step of its own, shown as it goes.
  auto download_shown = std::chrono::steady_clock::time_point{};
  speech.on_download = [&](std::uint64_t done, std::uint64_t total) {
    throw_if_cancelled();
    const auto now = std::chrono::steady_clock::now();
    if (done < total && now - download_shown < std::chrono::seconds(1)) return;
    download_shown = now;
    advance_job(r.session, r.job,
                [&](Job& j) { j.current_step_label = model_download_label(done, total); });
  };
  Transcript transcript = _job_transcript(*r.job, r.work_dir, [&](double fraction) {
    // Between two windows (or utterances): a re-render the user is waiting for goes first.
    r.yielded += run_waiting_urgent_tasks();
    throw_if_cancelled();
    if (!heard_stored) store_heard();
    const auto now = std::chrono::steady_clock::now();
    // The step's last value is for when it is done.
    const long long value = std::min(step_progress(JobStatus::TRANSCRIBING, fraction),
                                     job_step(JobStatus::TRANSCRIBING)->last - 1);
    if (value <= shown || now - last < std::chrono::seconds(1)) return;
    last = now;
    shown = value;
    advance_job(r.session, r.job, [&](Job& j) { j.progress = value; });
  }, &speech, &heard);
  if (transcribing && !heard_stored) store_heard();
  if (transcribing)
    _record_speed(r.session, STAGE_TRANSCRIBE, _seconds_since(began) - (r.yielded - yielded_before),
                  duration);
  r.progress(JobStatus::TRANSCRIBING, 1.0);
  return transcript;
}

// The moments to cut, asked of the highlight service and stored as new clips in `clips`;
// nothing is asked when the job is resuming with the clips it has.
void _highlights_step(JobRunSteps& r, const Transcript& transcript,
                      const std::vector<EnergySpike>& spikes, double duration, bool resuming,
                      std::vector<std::shared_ptr<Clip>>& clips) {
  r.start_step(JobStatus::FINDING_HIGHLIGHTS);

  if (!resuming) {
    r.stage = "selecting highlights";
    const auto began = std::chrono::steady_clock::now();
    const Job& job = *r.job;
    const std::vector<Highlight> highlights = select_highlights(
        transcript, spikes, duration, {job.max_clips, job.min_seconds, job.max_seconds});
    write_file_atomically(r.work_dir / "highlights.json", highlights_to_json(highlights));
    _record_speed(r.session, STAGE_HIGHLIGHTS, _seconds_since(began), duration);
    for (const Highlight& h : highlights) {
      auto clip = std::make_shared<Clip>();
      clip->job_id = job.id;
      clip->start_time = h.start_time;
      // A service may overshoot the end; the clip cannot be longer than what is there, and a
      // render shorter than its clip's times fails its check.
      clip->end_time = h.start_time < duration ? std::min(h.end_time, duration) : h.end_time;
      clip->title = h.title;
      clip->reason = h.reason;
      clip->virality_score = h.virality_score;
      clip->transcript_text = transcript.text_in_range(h.start_time, h.end_time);
      clips.push_back(clip);
    }
    store_new_clips(r.session, r.job, clips);
  }
  r.progress(JobStatus::FINDING_HIGHLIGHTS, 1.0);
}

// Every clip rendered in turn, a re-render the user waits for going first between two.
void _render_step(JobRunSteps& r, const Transcript& transcript, double duration, bool resuming,
                  const std::vector<std::shared_ptr<Clip>>& clips) {
  r.start_step(JobStatus::RENDERING);

  r.stage = "rendering clips";
  const auto began = std::chrono::steady_clock::now();
  const double yielded_before = r.yielded;
  const size_t total = clips.empty() ? 1 : clips.size();
  for (size_t i = 0; i < clips.size(); ++i) {
    r.yielded += run_waiting_urgent_tasks();
    // A resumed job keeps what its earlier run finished, and a clip rendered meanwhile at its
    // latest revision (a re-render the user asked for) is not rendered twice.
    detail::render_single_clip(r.session, r.job, clips[i], transcript, r.work_dir, true);
    r.progress(JobStatus::RENDERING, double(i + 1) / double(total));
  }

  if (!resuming)
    _record_speed(r.session, STAGE_RENDER_ALL, _seconds_since(began) - (r.yielded - yielded_before),
                  duration);
}

// Stores the end of a run that threw: cancelled (the user asked for it; caches and finished
// clips stay for a retry) or failed, with the message the job shows. Returns whether it was a
// cancel, which is not a failure to log.
bool _store_failed_run(const JobRun& run, const std::string& job_id, const std::exception& e,
                       const std::string& stage) {
  const bool cancelled = run.cancelled() || dynamic_cast<const Cancelled*>(&e) != nullptr;
  const bool plain = dynamic_cast<const PlainError*>(&e) != nullptr;
  std::string message =
      std::string(e.what()) + "\n" + _tail(_diagnostic(e, stage), TRACE_TAIL_CHARS);
  if (plain)
    message = std::string(e.what()) + "\n" + _tail("Failed while " + stage, TRACE_TAIL_CHARS);
  else if (const auto disk = disk_problem(e))
    message = *disk + "\n" + message;
  if (!cancelled) message = _without_data_paths(message);
  // Stored through a session of its own: the job's session may be the thing that failed.
  // Without this the job would stay at its step for ever; a start-up settles what even the
  // retries could not store.
  try {
    finish_job_failed(job_id, message, cancelled, "Failed while " + stage);
  } catch (const std::exception& store_error) {
    _log_line("Could not store the failure of job " + job_id + " (" + store_error.what() +
              "); the next start takes the job up again");
  }
  return cancelled;
}

}  // namespace

void process_video(const std::string& job_id) {
  const JobRun run(job_id);  // first: a cancel or delete from now on reaches this run
  Session session;
  const auto job = session.get_job(job_id);
  if (!job) return;
  // Cancelled while it waited in the queue: the cancel has already stored the outcome.
  if (job->status == JobStatus::CANCELLED || job->status == JobStatus::CANCELLING ||
      (job->status == JobStatus::FAILED && job->error_message == CANCELLED_MESSAGE))
    return;

  // Clips stored by an earlier run that a restart interrupted, or that a cancel or failure
  // stopped before a retry (back to PENDING), are rendered, not made again.
  std::vector<std::shared_ptr<Clip>> clips;
  if (job->status == JobStatus::FINDING_HIGHLIGHTS || job->status == JobStatus::RENDERING ||
      job->status == JobStatus::PENDING)
    clips = session.clips_of_job(job_id);
  const bool resuming = !clips.empty();

  JobRunSteps steps(session, job);
  try {
    steps.work_dir = job_work_dir(job_id);
    double duration = 0.0;
    const std::vector<EnergySpike> spikes = _sound_step(steps, duration);
    const Transcript transcript = _transcribe_step(steps, duration);
    _highlights_step(steps, transcript, spikes, duration, resuming, clips);
    _render_step(steps, transcript, duration, resuming, clips);
    advance_job(session, job, [](Job& j) {
      j.status = JobStatus::COMPLETED;
      j.current_step_label = "Done";
      j.progress = 100;
    });
  } catch (const std::exception& e) {
    if (_store_failed_run(run, job_id, e, steps.stage)) return;
    throw;
  }
}

}  // namespace tarnwick
