// What decoding needs from the network, kept small so that tests can script it: sequences
// that grow by one token per step, fork (beams) and go back to a shared prompt, and one full
// pass with attention for word alignment.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "speech/whisper.h"

namespace tarnwick::speech::decoding {

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  virtual int vocab_size() const = 0;
  virtual int audio_positions() const = 0;  // encoder frames of a window (half its mel frames)

  // Makes `window` ([n_mels][window frames]) the one the next sequences attend to.
  virtual void encode(std::span<const float> window) = 0;
  // `batch` empty sequences on the encoded window.
  virtual void start(int batch) = 0;
  // Appends tokens.size() / batch tokens to every sequence; returns the next-token logits of
  // each, [batch][vocab]. With logits_at >= 0 also those at that new position, into *at.
  virtual std::span<const float> step(std::span<const int32_t> tokens, int logits_at = -1,
                                      std::span<const float>* at = nullptr) = 0;
  virtual void reorder(std::span<const int> parents) = 0;
  virtual void truncate(int length) = 0;
  virtual int length() const = 0;

  // One sequence run over `tokens` from empty: logits at every position [tokens][vocab] and
  // the cross-attention scores before the softmax of `heads`, [heads][tokens][audio_positions].
  struct Pass {
    std::span<const float> logits;
    std::span<const float> attention;
  };
  virtual Pass full_pass(std::span<const int32_t> tokens, std::span<const std::pair<int, int>> heads) = 0;
};

// The real network.
class SessionSource final : public TokenSource {
 public:
  SessionSource(std::shared_ptr<const WhisperModel> model, int threads) : session_(std::move(model), threads) {}

  int vocab_size() const override { return session_.model().dims().n_vocab; }
  int audio_positions() const override { return session_.model().dims().n_audio_ctx; }
  void encode(std::span<const float> window) override { session_.encode(window); }
  void start(int batch) override { session_.start(batch); }
  std::span<const float> step(std::span<const int32_t> tokens, int logits_at, std::span<const float>* at) override {
    StepOptions o;
    o.logits_at = logits_at;
    const StepResult r = session_.step(tokens, o);
    if (at != nullptr) *at = r.logits_at;
    return r.logits;
  }
  void reorder(std::span<const int> parents) override { session_.reorder(parents); }
  void truncate(int length) override { session_.truncate(length); }
  int length() const override { return session_.length(); }
  const WhisperSession& session() const { return session_; }
  Pass full_pass(std::span<const int32_t> tokens, std::span<const std::pair<int, int>> heads) override {
    session_.start(1);
    StepOptions o;
    o.all_positions = true;
    o.attention_heads = heads;
    const StepResult r = session_.step(tokens, o);
    return {r.logits, r.attention};
  }

 private:
  WhisperSession session_;
};

}  // namespace tarnwick::speech::decoding
