// An optional language model for the built-in highlight service: when the user names an
// OpenAI-compatible chat-completions server (settings.highlight_llm_url, a local Ollama or
// llama.cpp server for instance) and a model there (settings.highlight_llm_model), the service
// asks it for the moments, scores, reasons and titles, checks what comes back, and keeps the
// heuristic picker (service.h) for everything the model cannot give. Nothing is sent anywhere
// unless both settings are set.
//
// Thread rules: ask_language_model() may run on any thread (the HTTP server's); the time-out
// is read atomically and set_language_model_timeout() is for tests.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "app/highlights/protocol.h"
#include "app/highlights/service.h"
#include "app/models/highlight.h"

namespace tarnwick {

// The moments the model chose for `request`, in time order, each moved onto the words' edges
// (at most 0.3 s of room before the first word and after the last), within the limits, never
// overlapping, at most limits.max_clips, with a score from 0 to 100, a title of at most 60
// characters and a reason.
//
// One request: POST <highlight_llm_url>/chat/completions with the transcript as timed lines and
// the loudness spikes, temperature 0 and a JSON answer asked for; the answer's
// choices[0].message.content is read as {"moments": [{"start", "end", "score", "title",
// "reason"}]}.
//
// nullopt means "use the heuristic picker": the settings are not both set (then nothing is
// sent), there is no speech to send, or the model was unreachable, late, answered an error
// status, or an answer that is not the expected JSON or holds too few valid moments. Every
// nullopt after the user set a setting, and every answer used, writes one line saying so to
// standard error (server.log).
std::optional<std::vector<Highlight>> ask_language_model(const HighlightRequest& request,
                                                         const HighlightLimits& limits);

// The whole wait for the model, connecting included: 60 s unless a test shortens it. It stays
// well below the highlight client's 120 s so that a late model still leaves the heuristic
// picker time to answer. Applies to requests started afterwards.
void set_language_model_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds language_model_timeout();

}  // namespace tarnwick
