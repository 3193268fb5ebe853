#include "decoding/transcriber.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>
#include <ranges>
#include <stdexcept>

#include "decoding/alignment.h"
#include "decoding/search.h"
#include "decoding/softmax.h"

namespace tarnwick::speech::decoding {

namespace {

constexpr double MEL_SECONDS = 0.01;  // one mel frame
constexpr int MEDIAN_WIDTH = 7;

double round2(double t) { return std::round(t * 100.0) / 100.0; }

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

struct Window {
  int64_t seek = 0;
  int64_t size = 0;  // mel frames of audio in it
  double offset() const { return static_cast<double>(seek) * MEL_SECONDS; }
};

struct Piece {  // a segment before it is emitted
  double start = 0, end = 0;
  std::vector<int32_t> tokens;
  std::vector<Word> words;
};

class Loop {
 public:
  Loop(TokenSource& source, const ModelFacts& model, const MelSpectrogram& mel, const TranscribeOptions& options)
      : source_(source), m_(model), mel_(mel), o_(options), ids_(model.vocabulary.ids()), rng_(options.seed) {
    if (o_.temperatures.empty()) throw std::invalid_argument("at least one temperature is needed");
    if (o_.beam_size < 1 || o_.best_of < 1) throw std::invalid_argument("beam_size and best_of must be positive");
    search_.rules.suppress = suppressed_tokens(o_.suppress_tokens, m_.vocabulary);
    if (o_.suppress_blank) search_.rules.suppress_begin = m_.config.suppress_ids_begin;
    search_.rules.timestamps = !o_.without_timestamps;
    search_.rules.max_initial_timestamp_index =
        o_.max_initial_timestamp >= 0 ? static_cast<int>(std::lround(o_.max_initial_timestamp / SECONDS_PER_FRAME)) : -1;
    search_.beam_size = o_.beam_size;
    search_.patience = o_.patience;
    search_.length_penalty = o_.length_penalty;
    search_.best_of = o_.best_of;
  }

  Transcript run(const ProgressCallback& on_progress) {
    Transcript t;
    t.duration = static_cast<double>(mel_.content_frames()) * MEL_SECONDS;
    choose_language(t);
    sot_sequence_ = {ids_.sot};
    if (m_.vocabulary.multilingual()) {
      sot_sequence_.push_back(*m_.vocabulary.language(t.language));
      sot_sequence_.push_back(o_.translate ? ids_.translate : ids_.transcribe);
    }
    const int64_t content = mel_.content_frames();
    std::vector<float> window(static_cast<size_t>(m_.n_mels) * m_.window_frames);
    int64_t seek = 0;
    int windows = 0;
    while (seek < content) {
      Window w{seek, std::min<int64_t>(m_.window_frames, content - seek)};
      if (w.seek != 0 || !first_window_encoded_) {
        mel_.copy_window(w.seek, w.size, m_.window_frames, window);
        source_.encode(window);
      }
      first_window_encoded_ = false;
      const size_t first_new = t.segments.size();
      seek = decode_window(w, t);
      if (seek <= w.seek) seek = w.seek + w.size;  // a window always moves the loop on
      ++windows;
      if (on_progress) {
        Progress p;
        p.done_seconds = std::min(static_cast<double>(seek) * MEL_SECONDS, t.duration);
        p.total_seconds = t.duration;
        p.windows = windows;
        p.new_segments = std::span<const Segment>(t.segments).subspan(first_new);
        if (!on_progress(p) && seek < content) {
          t.stopped = true;
          break;
        }
      }
    }
    return t;
  }

 private:
  void choose_language(Transcript& t) {
    if (!m_.vocabulary.multilingual()) {
      t.language = "en";
      t.language_probability = 1.0f;
      return;
    }
    if (!o_.language.empty()) {
      if (!m_.vocabulary.language(o_.language))
        throw std::invalid_argument("the model does not know the language '" + o_.language + "'");
      t.language = o_.language;
      t.language_probability = 1.0f;
      return;
    }
    std::vector<float> window(static_cast<size_t>(m_.n_mels) * m_.window_frames);
    mel_.copy_window(0, std::min<int64_t>(m_.window_frames, mel_.content_frames()), m_.window_frames, window);
    source_.encode(window);
    first_window_encoded_ = true;  // the first window of the loop is this one
    const auto probs = language_probabilities(source_, m_);
    if (probs.empty()) throw std::runtime_error("the model names no language tokens");
    t.language = probs.front().first;
    t.language_probability = probs.front().second;
  }

  std::vector<int32_t> prompt(int& sot_index) const {
    std::vector<int32_t> p;
    const size_t since = std::min(prompt_reset_since_, all_tokens_.size());
    const size_t history = all_tokens_.size() - since;
    if (history > 0) {
      // As the reference: the earlier text takes at most half the decoder's context, with
      // <|startofprev|>, and leaves the other half to the window's own tokens.
      const size_t keep = std::min(history, static_cast<size_t>(m_.n_text_ctx / 2 - 1));
      p.push_back(ids_.sot_prev);
      p.insert(p.end(), all_tokens_.end() - static_cast<std::ptrdiff_t>(keep), all_tokens_.end());
    }
    sot_index = static_cast<int>(p.size());
    p.insert(p.end(), sot_sequence_.begin(), sot_sequence_.end());
    if (o_.without_timestamps) p.push_back(ids_.no_timestamps);
    return p;
  }

  // Returns the next seek.
  int64_t decode_window(const Window& w, Transcript& t) {
    int sot_index = 0;
    const std::vector<int32_t> p = prompt(sot_index);
    const SearchOptions search = search_options(p.size());
    WindowSearch searcher(source_, p, sot_index, ids_.no_speech);
    const Decoded chosen = decode_with_fallback(searcher, search);
    const DecodeResult& r = chosen.result;
    if (skipped_as_silence(r)) return w.seek + w.size;

    bool single_timestamp_ending = false;
    int64_t seek = 0;
    std::vector<Piece> pieces = cut(r.best.tokens, w, seek, single_timestamp_ending);
    if (o_.word_timestamps) {
      add_words(pieces, w, t.language);
      // As the reference: with word times the next window starts where the last word ends,
      // not at the last timestamp token, unless the window ended on a lone timestamp (its
      // text ran to the end of the window).
      if (!single_timestamp_ending) {
        std::optional<double> last_end;
        for (const Piece& piece : pieces) last_end = piece.words.empty() ? piece.end : piece.words.back().end;
        if (last_end && *last_end > w.offset()) seek = std::lround(*last_end / MEL_SECONDS);
      }
    }
    emit(pieces, w, chosen, t);
    if (!o_.condition_on_previous_text || r.temperature > o_.prompt_reset_on_temperature)
      prompt_reset_since_ = all_tokens_.size();
    return seek;
  }

  SearchOptions search_options(size_t prompt_size) const {
    SearchOptions search = search_;
    const int n = m_.n_text_ctx;
    search.max_steps = std::min(n / 2, n - static_cast<int>(prompt_size) + 1);
    if (o_.max_new_tokens > 0) search.max_steps = std::min(search.max_steps, o_.max_new_tokens);
    if (search.max_steps < 1) throw std::invalid_argument("the prompt leaves no room to decode");
    return search;
  }

  struct Decoded {
    DecodeResult result;
    float compression_ratio = 0;
  };

  // The reference decoder's temperature fallback (openai-whisper's decode_with_fallback, with
  // faster-whisper's choice when every temperature fails). A result is decoded again at the
  // next temperature when its text repeats itself (a compression ratio above the threshold:
  // the decoder caught in a loop) or is unlikely (an average log-probability below the
  // threshold), since sampling may escape what beam search settled on. Not when the window
  // looks like silence (no-speech probability above its threshold with unlikely text): no
  // temperature finds text there, and the no-speech skip takes the window. When every
  // temperature fails, the likeliest result is kept among those that do not repeat themselves
  // (or among all), marked with the last temperature so that the prompt is reset after it.
  Decoded decode_with_fallback(WindowSearch& searcher, const SearchOptions& search) {
    std::vector<Decoded> all, below_ratio;
    for (float temperature : o_.temperatures) {
      DecodeResult r = searcher.decode(temperature, search, ids_, rng_);
      const float ratio = compression_ratio(m_.vocabulary.decode(r.best.tokens));
      bool fallback = false;
      if (o_.compression_ratio_threshold > 0 && ratio > o_.compression_ratio_threshold)
        fallback = true;
      else
        below_ratio.push_back({r, ratio});
      if (o_.use_log_prob_threshold && r.avg_logprob < o_.log_prob_threshold) fallback = true;
      if (o_.use_no_speech_threshold && r.no_speech_prob > o_.no_speech_threshold && o_.use_log_prob_threshold &&
          r.avg_logprob < o_.log_prob_threshold)
        fallback = false;
      if (!fallback) return {std::move(r), ratio};
      all.push_back({std::move(r), ratio});
    }
    assert(!all.empty());  // the constructor refuses an empty list of temperatures
    const auto& pool = below_ratio.empty() ? all : below_ratio;
    Decoded chosen = *std::max_element(pool.begin(), pool.end(), [](const Decoded& a, const Decoded& b) {
      return a.result.avg_logprob < b.result.avg_logprob;
    });
    chosen.result.temperature = o_.temperatures.back();
    return chosen;
  }

  // The reference decoder's no-speech skip: a window whose no-speech probability (taken at
  // <|startoftranscript|>) is above the threshold is passed over whole, unless its text is
  // likely enough (average log-probability above the threshold) to be speech after all:
  // Whisper writes plausible text into silence, and this score is its own judgement of that.
  bool skipped_as_silence(const DecodeResult& r) const {
    return o_.use_no_speech_threshold && r.no_speech_prob > o_.no_speech_threshold &&
           !(o_.use_log_prob_threshold && r.avg_logprob > o_.log_prob_threshold);
  }

  // Appends the pieces that hold text to the transcript as segments.
  void emit(std::vector<Piece>& pieces, const Window& w, const Decoded& chosen, Transcript& t) {
    const DecodeResult& r = chosen.result;
    const double window_end = w.offset() + static_cast<double>(w.size) * MEL_SECONDS;
    for (Piece& piece : pieces) {
      const std::string text = m_.vocabulary.decode(piece.tokens);
      if (piece.start == piece.end || blank(text)) continue;
      all_tokens_.insert(all_tokens_.end(), piece.tokens.begin(), piece.tokens.end());
      Segment s;
      // Times stay inside the audio of the window and after what came before: a timestamp
      // token may point past the end of the recording.
      const double floor = t.segments.empty() ? 0.0 : t.segments.back().end;
      s.start = std::clamp(round2(piece.start), floor, window_end);
      s.end = std::clamp(round2(piece.end), s.start, window_end);
      double last = s.start;
      for (Word& word : piece.words) {
        word.start = std::clamp(word.start, last, window_end);
        word.end = std::clamp(word.end, word.start, window_end);
        last = word.end;
      }
      s.end = std::max(s.end, last);  // a segment holds its words
      s.text = text;
      s.tokens = std::move(piece.tokens);
      s.words = std::move(piece.words);
      s.temperature = r.temperature;
      s.avg_logprob = r.avg_logprob;
      s.compression_ratio = chosen.compression_ratio;
      s.no_speech_prob = r.no_speech_prob;
      t.segments.push_back(std::move(s));
    }
  }

  std::vector<Piece> cut(const std::vector<int32_t>& tokens, const Window& w, int64_t& seek,
                         bool& single_timestamp_ending) const {
    const int begin = ids_.timestamp_begin;
    auto is_ts = [&](int32_t id) { return id >= begin; };
    const size_t n = tokens.size();
    single_timestamp_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
    std::vector<size_t> consecutive;
    for (size_t i = 1; i < n; ++i)
      if (is_ts(tokens[i]) && is_ts(tokens[i - 1])) consecutive.push_back(i);
    std::vector<Piece> out;
    if (!consecutive.empty()) {
      std::vector<size_t> slices = consecutive;
      if (single_timestamp_ending) slices.push_back(n);
      size_t last = 0;
      for (size_t cur : slices) {
        Piece p;
        p.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(last), tokens.begin() + static_cast<std::ptrdiff_t>(cur));
        p.start = w.offset() + (p.tokens.front() - begin) * SECONDS_PER_FRAME;
        p.end = w.offset() + (p.tokens.back() - begin) * SECONDS_PER_FRAME;
        out.push_back(std::move(p));
        last = cur;
      }
      if (single_timestamp_ending)
        seek = w.seek + w.size;
      else
        seek = w.seek + static_cast<int64_t>(tokens[last - 1] - begin) * 2;
    } else {
      double duration = static_cast<double>(w.size) * MEL_SECONDS;
      for (size_t i = n; i-- > 0;)
        if (is_ts(tokens[i])) {
          if (tokens[i] != begin) duration = (tokens[i] - begin) * SECONDS_PER_FRAME;
          break;
        }
      out.push_back({w.offset(), w.offset() + duration, tokens, {}});
      seek = w.seek + w.size;
    }
    return out;
  }

  void add_words(std::vector<Piece>& pieces, const Window& w, const std::string& language) {
    std::vector<int32_t> text;
    std::vector<size_t> per_piece;
    for (const Piece& p : pieces) {
      size_t count = 0;
      for (int32_t id : p.tokens)
        if (id < ids_.eot) {
          text.push_back(id);
          ++count;
        }
      per_piece.push_back(count);
    }
    if (text.empty()) return;
    std::vector<WordTiming> words = align_words(text, w, language);
    const auto [median, max_duration] = clamp_sentence_ends(words);
    merge_punctuations(words, o_.prepend_punctuations, o_.append_punctuations);

    size_t word_index = 0;
    for (size_t pi = 0; pi < pieces.size(); ++pi) {
      Piece& piece = pieces[pi];
      size_t saved = 0;
      std::vector<Word> out;
      while (word_index < words.size() && saved < per_piece[pi]) {
        const WordTiming& timing = words[word_index];
        if (!timing.word.empty())
          out.push_back({timing.word, round2(w.offset() + timing.start), round2(w.offset() + timing.end), timing.probability});
        saved += timing.tokens.size();
        ++word_index;
      }
      if (!out.empty()) fit_to_piece(out, piece, median, max_duration);
      piece.words = std::move(out);
    }
  }

  // Word times of the window's text tokens from one pass over them: each token's probability
  // from the pass's logits, the times from the alignment heads' attention path.
  std::vector<WordTiming> align_words(const std::vector<int32_t>& text, const Window& w, const std::string& language) {
    std::vector<int32_t> seq = sot_sequence_;
    // Row r of the pass predicts token r + 1: rows first_row... (from <|notimestamps|>) are
    // those of the text tokens and, last, of the end of text.
    const int first_row = static_cast<int>(seq.size());
    seq.push_back(ids_.no_timestamps);
    seq.insert(seq.end(), text.begin(), text.end());
    seq.push_back(ids_.eot);
    const auto& heads = m_.config.alignment_heads;
    const TokenSource::Pass pass = source_.full_pass(seq, heads);
    const size_t vocab = static_cast<size_t>(source_.vocab_size());
    std::vector<float> probs(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const std::span<const float> text_logits = pass.logits.subspan((first_row + i) * vocab, ids_.eot);
      probs[i] = PartialSoftmax<double>(text_logits).probability(text_logits[text[i]]);
    }
    const int frames = static_cast<int>(std::min<int64_t>(w.size / 2, source_.audio_positions()));
    if (frames <= 0) return {};
    const auto path = attention_path(pass.attention, static_cast<int>(heads.size()), static_cast<int>(seq.size()),
                                     source_.audio_positions(), frames, first_row, static_cast<int>(text.size()) + 1,
                                     MEDIAN_WIDTH);
    return time_words(path, text, probs, m_.vocabulary, language);
  }

  // The corrections openai-whisper's add_word_timestamps makes at segment boundaries, with its
  // constants. The attention path gives every frame to some token, so a word next to a silence
  // tends to stretch into it:
  //  - after a pause (the first word ends more than 4 median word durations after the last
  //    speech) a long first word, and a long second one, are cut to max_duration (twice the
  //    median word duration, at most 1.4 s);
  //  - the segment's timestamp tokens win over a first or last word that reaches more than
  //    0.5 s past them (the word is cut back to the segment, keeping at least the median
  //    duration); a smaller difference is the two clocks' ordinary disagreement, and the
  //    segment takes the word's time instead.
  void fit_to_piece(std::vector<Word>& out, Piece& piece, double median, double max_duration) {
    assert(!out.empty());
    Word& w0 = out.front();
    if (w0.end - last_speech_ > median * 4 &&
        (w0.end - w0.start > max_duration || (out.size() > 1 && out[1].end - w0.start > max_duration * 2))) {
      if (out.size() > 1 && out[1].end - out[1].start > max_duration) {
        const double boundary = std::max(out[1].end / 2, out[1].end - max_duration);
        w0.end = out[1].start = boundary;
      }
      w0.start = std::max(0.0, w0.end - max_duration);
    }
    if (piece.start < w0.end && piece.start - 0.5 > w0.start)
      w0.start = std::max(0.0, std::min(w0.end - median, piece.start));
    else
      piece.start = w0.start;
    Word& wn = out.back();
    if (piece.end > wn.start && piece.end + 0.5 < wn.end)
      wn.end = std::max(wn.start + median, piece.end);
    else
      piece.end = wn.end;
    last_speech_ = piece.end;
  }

  TokenSource& source_;
  const ModelFacts& m_;
  const MelSpectrogram& mel_;
  const TranscribeOptions& o_;
  const TokenIds& ids_;
  std::mt19937_64 rng_;
  SearchOptions search_;
  std::vector<int32_t> sot_sequence_;
  std::vector<int32_t> all_tokens_;
  size_t prompt_reset_since_ = 0;
  double last_speech_ = 0;
  bool first_window_encoded_ = false;
};

}  // namespace

std::vector<std::pair<std::string, float>> language_probabilities(TokenSource& source, const ModelFacts& model) {
  const Vocabulary& v = model.vocabulary;
  source.start(1);
  const int32_t sot = v.ids().sot;
  const std::span<const float> logits = source.step(std::span<const int32_t>(&sot, 1));
  std::vector<std::pair<std::string, float>> out;
  std::vector<int> lang_ids = model.config.lang_ids;
  if (lang_ids.empty())
    for (const auto& [code, id] : v.languages()) lang_ids.push_back(id);
  const PartialSoftmax<double> softmax(lang_ids | std::views::transform([&](int id) { return logits[id]; }));
  for (int id : lang_ids) {
    std::string code = v.token(id);
    if (code.size() > 4 && code.starts_with("<|") && code.ends_with("|>")) code = code.substr(2, code.size() - 4);
    out.emplace_back(code, softmax.probability(logits[id]));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

Transcript run_transcription(TokenSource& source, const ModelFacts& model, const MelSpectrogram& mel,
                             const TranscribeOptions& options, const ProgressCallback& on_progress) {
  Loop loop(source, model, mel, options);
  return loop.run(on_progress);
}

}  // namespace tarnwick::speech::decoding
