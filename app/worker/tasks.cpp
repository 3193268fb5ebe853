#include "app/worker/tasks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "app/config.h"
#include "app/pipeline/audio_extract.h"
#include "app/pipeline/quack_censor.h"
#include "app/pipeline/energy_detection.h"
#include "app/highlights/client.h"
#include "app/pipeline/render.h"
#include "app/pipeline/captions.h"
#include "app/utils/atomic_file.h"
#include "app/utils/demangle.h"
#include "app/utils/ffmpeg_utils.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t TRACE_TAIL_CHARS = 2000;

std::string _read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

// The diagnostic for a failed step: where it failed, then a last line with the failure's kind
// and its message.
std::string _diagnostic(const std::exception& e, const std::string& stage) {
  return "Failed while " + stage + "\n" + demangled_type_name(typeid(e)) + ": " + e.what();
}

std::string _tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace

fs::path _job_dir(const std::string& job_id) {
  fs::path dir = settings.work_dir / job_id;
  fs::create_directories(dir);
  return dir;
}

void _update_job(Session& session, const std::shared_ptr<Job>& job,
                 const std::function<void(Job&)>& set) {
  set(*job);
  session.add(job);
  session.commit();
  session.refresh(*job);
}

void _render_single_clip(Session& session, const std::shared_ptr<Job>& job,
                         const std::shared_ptr<Clip>& clip, const Transcript& transcript,
                         const fs::path& work_dir) {
  clip->status = ClipStatus::RENDERING;
  session.add(clip);
  session.commit();  // also re-reads the clip, so a trim committed meanwhile is rendered

  try {
    const double start = clip->start_time;
    const double end = clip->end_time;
    const std::vector<Word> words = transcript.words_in_range(start, end);
    const fs::path ass = build_ass_subtitles(words, start, end, work_dir / (clip->id + ".ass"), 4,
                                             settings.censor_profanity);
    const fs::path output = settings.output_dir / (clip->id + ".mp4");
    render_clip(job->source_path, start, end, job->crop_mode, ass, output);
    if (settings.censor_profanity) {
      const auto windows = find_profane_windows(words, start, end);
      if (!windows.empty()) {
        const fs::path censored = work_dir / (clip->id + "_censored.mp4");
        apply_quack_censor(output, windows, censored);
        commit_file(censored, output);
      }
    }
    clip->output_path = fs::absolute(output).string();
    clip->status = ClipStatus::COMPLETED;
  } catch (const std::exception& e) {
    clip->status = ClipStatus::FAILED;
    job->error_message = "Clip " + clip->id + " render failed: " + e.what();
    session.add(job);
  }
  session.add(clip);
  session.commit();
}

void rerender_clip(const std::string& clip_id) {
  Session session;
  const auto clip = session.get_clip(clip_id);
  if (!clip) return;
  const auto job = session.get_job(clip->job_id);
  if (!job) return;
  const fs::path work_dir = _job_dir(job->id);
  const Transcript transcript = transcript_from_json(_read_text(work_dir / "transcript.json"));
  _render_single_clip(session, job, clip, transcript, work_dir);
}

void process_video(const std::string& job_id) {
  Session session;
  const auto job = session.get_job(job_id);
  if (!job) return;

  std::string stage = "preparing the job";
  try {
    const fs::path work_dir = _job_dir(job_id);
    const fs::path source = job->source_path;
    const fs::path audio = work_dir / "audio.wav";
    const fs::path energy = work_dir / "energy.json";
    const fs::path transcript_file = work_dir / "transcript.json";

    _update_job(session, job, [](Job& j) {
      j.status = JobStatus::EXTRACTING_AUDIO;
      j.progress = 5;
      j.current_step_label = "Extracting Audio";
    });

    stage = "probing the source video";
    const double duration = get_duration_seconds(source);
    stage = "extracting audio";
    if (!fs::exists(audio)) extract_audio(source, audio);
    _update_job(session, job, [&](Job& j) {
      j.duration_seconds = duration;
      j.progress = 15;
    });

    stage = "detecting loudness spikes";
    std::vector<EnergySpike> spikes;
    if (fs::exists(energy)) {
      spikes = spikes_from_json(_read_text(energy));
    } else {
      spikes = detect_energy_spikes(audio, settings.energy_window_seconds, settings.energy_std_threshold);
      write_file_atomically(energy, spikes_to_json(spikes));
    }
    _update_job(session, job, [](Job& j) { j.progress = 25; });

    _update_job(session, job, [](Job& j) {
      j.status = JobStatus::TRANSCRIBING;
      j.current_step_label = "Transcribing";
      j.progress = 30;
    });

    stage = "transcribing";
    Transcript transcript;
    if (fs::exists(transcript_file)) {
      transcript = transcript_from_json(_read_text(transcript_file));
    } else {
      // Transcription is the longest step: move progress from 30 towards 54 as audio is done,
      // at most about once a second so the store is not flooded.
      auto last = std::chrono::steady_clock::now();
      long long shown = 30;
      transcript = transcribe(audio, [&](double fraction) {
        const auto now = std::chrono::steady_clock::now();
        const long long value = 30 + static_cast<long long>(std::floor(24.0 * std::clamp(fraction, 0.0, 1.0)));
        if (value <= shown || now - last < std::chrono::seconds(1)) return;
        last = now;
        shown = value;
        _update_job(session, job, [&](Job& j) { j.progress = value; });
      });
      write_file_atomically(transcript_file, transcript_to_json(transcript));
    }
    _update_job(session, job, [](Job& j) { j.progress = 55; });

    _update_job(session, job, [](Job& j) {
      j.status = JobStatus::FINDING_HIGHLIGHTS;
      j.current_step_label = "Finding Highlights";
      j.progress = 60;
    });

    stage = "selecting highlights";
    const std::vector<Highlight> highlights = select_highlights(transcript, spikes, duration);
    write_file_atomically(work_dir / "highlights.json", highlights_to_json(highlights));
    std::vector<std::shared_ptr<Clip>> clips;
    for (const Highlight& h : highlights) {
      auto clip = std::make_shared<Clip>();
      clip->job_id = job->id;
      clip->start_time = h.start_time;
      clip->end_time = h.end_time;
      clip->title = h.title;
      clip->reason = h.reason;
      clip->virality_score = h.virality_score;
      clip->transcript_text = transcript.text_in_range(h.start_time, h.end_time);
      session.add(clip);
      clips.push_back(clip);
    }
    session.commit();
    for (const auto& clip : clips) session.refresh(*clip);
    _update_job(session, job, [](Job& j) { j.progress = 70; });

    _update_job(session, job, [](Job& j) {
      j.status = JobStatus::RENDERING;
      j.current_step_label = "Rendering Clips";
      j.progress = 75;
    });

    stage = "rendering clips";
    const size_t total = clips.empty() ? 1 : clips.size();
    for (size_t i = 0; i < clips.size(); ++i) {
      _render_single_clip(session, job, clips[i], transcript, work_dir);
      const long long value = 75 + static_cast<long long>((20 * (i + 1)) / total);
      _update_job(session, job, [&](Job& j) { j.progress = value; });
    }

    _update_job(session, job, [](Job& j) {
      j.status = JobStatus::COMPLETED;
      j.current_step_label = "Done";
      j.progress = 100;
    });
  } catch (const std::exception& e) {
    const std::string message = std::string(e.what()) + "\n" + _tail(_diagnostic(e, stage), TRACE_TAIL_CHARS);
    _update_job(session, job, [&](Job& j) {
      j.status = JobStatus::FAILED;
      j.error_message = message;
    });
    throw;
  }
}

}  // namespace tarnwick
