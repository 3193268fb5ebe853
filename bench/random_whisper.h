// A random Whisper model with whisper-small's dimensions in the model.bin layout (float16, as the
// usual download stores it), for benchmarks that need the real sizes but no download. Its
// weights are noise: give it a fixed number of tokens per window to decode.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "speech/transcribe.h"
#include "speech/whisper.h"

namespace tarnwick::bench {

// Deterministic noise in [-1, 1) (xorshift64*): the same weights on every run and platform.
inline uint64_t rng_state = 0x9E3779B97F4A7C15ull;
inline float uniform() {
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return static_cast<float>((rng_state * 2685821657736338717ull) >> 40) / 8388608.0f - 1.0f;
}

namespace random_whisper_detail {

struct Var {
  uint8_t dtype;  // 0 float32, 1 int8, 2 int16, 4 float16
  std::vector<uint32_t> shape;
  std::vector<char> data;
};

inline uint16_t to_half(float f) {
  return std::bit_cast<uint16_t>(static_cast<_Float16>(f));
}

inline Var halves(std::vector<uint32_t> shape, float scale, float offset = 0.0f) {
  Var v{4, std::move(shape), {}};
  size_t n = 1;
  for (uint32_t d : v.shape) n *= d;
  v.data.resize(n * 2);
  auto* p = reinterpret_cast<uint16_t*>(v.data.data());
  for (size_t i = 0; i < n; ++i) p[i] = to_half(offset + scale * uniform());
  return v;
}

template <typename T>
inline Var scalar(uint8_t dtype, T value) {
  Var v{dtype, {}, std::vector<char>(sizeof(T))};
  std::memcpy(v.data.data(), &value, sizeof(T));
  return v;
}

inline void put_string(std::ofstream& out, const std::string& s) {
  const uint16_t n = static_cast<uint16_t>(s.size() + 1);
  out.write(reinterpret_cast<const char*>(&n), 2);
  out.write(s.c_str(), n);
}

template <typename T>
inline void put(std::ofstream& out, T v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof(T));
}

}  // namespace random_whisper_detail

// Writes model.bin, vocabulary.txt and config.json into `dir`.
inline void write_random_whisper_small(const std::filesystem::path& dir) {
  using namespace random_whisper_detail;
  const uint32_t D = 768, F = 3072, L = 12, MELS = 80, TA = 1500, TT = 448, V = 51865;
  std::map<std::string, Var> vars;
  vars["encoder/conv1/weight"] = halves({D, MELS, 3}, 1.7f / std::sqrt(3.0f * MELS));
  vars["encoder/conv1/bias"] = halves({D}, 0.1f);
  vars["encoder/conv2/weight"] = halves({D, D, 3}, 1.7f / std::sqrt(3.0f * D));
  vars["encoder/conv2/bias"] = halves({D}, 0.1f);
  vars["encoder/position_encodings/encodings"] = halves({TA, D}, 1.0f);
  vars["encoder/num_heads"] = scalar<int16_t>(2, 12);
  auto norm = [&](const std::string& s) {
    vars[s + "/gamma"] = halves({D}, 0.1f, 1.0f);
    vars[s + "/beta"] = halves({D}, 0.1f);
  };
  auto linear = [&](const std::string& s, uint32_t out, uint32_t in) {
    vars[s + "/weight"] = halves({out, in}, 1.7f / std::sqrt(static_cast<float>(in)));
    vars[s + "/bias"] = halves({out}, 0.1f);
  };
  for (uint32_t l = 0; l < L; ++l) {
    const std::string e = "encoder/layer_" + std::to_string(l);
    norm(e + "/self_attention/layer_norm");
    linear(e + "/self_attention/linear_0", 3 * D, D);
    linear(e + "/self_attention/linear_1", D, D);
    norm(e + "/ffn/layer_norm");
    linear(e + "/ffn/linear_0", F, D);
    linear(e + "/ffn/linear_1", D, F);
    const std::string d = "decoder/layer_" + std::to_string(l);
    norm(d + "/self_attention/layer_norm");
    linear(d + "/self_attention/linear_0", 3 * D, D);
    linear(d + "/self_attention/linear_1", D, D);
    norm(d + "/attention/layer_norm");
    linear(d + "/attention/linear_0", D, D);
    linear(d + "/attention/linear_1", 2 * D, D);
    linear(d + "/attention/linear_2", D, D);
    norm(d + "/ffn/layer_norm");
    linear(d + "/ffn/linear_0", F, D);
    linear(d + "/ffn/linear_1", D, F);
  }
  norm("encoder/layer_norm");
  norm("decoder/layer_norm");
  vars["decoder/embeddings/weight"] = halves({V, D}, 0.8f);
  vars["decoder/position_encodings/encodings"] = halves({TT, D}, 0.2f);
  vars["decoder/num_heads"] = scalar<int16_t>(2, 12);
  vars["decoder/pre_norm"] = scalar<int8_t>(1, 1);
  vars["decoder/activation"] = scalar<int8_t>(1, 3);
  vars["decoder/alignment_layer"] = scalar<int16_t>(2, -1);
  vars["decoder/alignment_heads"] = scalar<int16_t>(2, 1);
  vars["decoder/scale_embeddings"] = scalar<int8_t>(1, 0);
  vars["decoder/alibi"] = scalar<int8_t>(1, 0);
  vars["decoder/start_from_zero_embedding"] = scalar<int8_t>(1, 0);

  std::ofstream out(dir / "model.bin", std::ios::binary);
  put<uint32_t>(out, 6);
  put_string(out, "WhisperSpec");
  put<uint32_t>(out, 3);
  put<uint32_t>(out, static_cast<uint32_t>(vars.size()));
  for (const auto& [name, v] : vars) {
    put_string(out, name);
    put<uint8_t>(out, static_cast<uint8_t>(v.shape.size()));
    for (uint32_t d : v.shape) put<uint32_t>(out, d);
    put<uint8_t>(out, v.dtype);
    put<uint32_t>(out, static_cast<uint32_t>(v.data.size()));
    out.write(v.data.data(), static_cast<std::streamsize>(v.data.size()));
  }
  put<uint32_t>(out, 1);
  put_string(out, "decoder/projection/weight");
  put_string(out, "decoder/embeddings/weight");

  // 50257 text tokens (the last one empty, as in multilingual vocabularies), the special tokens
  // with 99 languages, 1501 timestamps.
  std::ofstream vocab(dir / "vocabulary.txt", std::ios::binary);
  for (uint32_t i = 0; i < 50256; ++i) vocab << "t" << i << "\n";
  vocab << "\n<|endoftext|>\n<|startoftranscript|>\n<|en|>\n";
  for (int i = 1; i < 99; ++i) vocab << "<|l" << i << "|>\n";
  vocab << "<|translate|>\n<|transcribe|>\n<|startoflm|>\n<|startofprev|>\n<|nocaptions|>\n<|notimestamps|>\n";
  for (int i = 0; i <= 1500; ++i) {
    char t[32];
    std::snprintf(t, sizeof t, "<|%.2f|>\n", i * 0.02);
    vocab << t;
  }
  std::ofstream(dir / "config.json") << R"({"alignment_heads": [[5, 3], [8, 0]], "lang_ids": [50259],
  "suppress_ids": [1], "suppress_ids_begin": [220, 50257]})";
}

// Transcription options under which random weights decode the same amount on every run: int8
// beam search at temperature 0 only, the end of text suppressed and 100 tokens per window
// without timestamps, no window skipped as silence.
inline speech::TranscribeOptions fixed_work_options(const speech::WhisperModel& model, int threads) {
  speech::TranscribeOptions o;
  o.threads = threads;
  o.language = "en";
  o.temperatures = {0.0f};
  o.without_timestamps = true;
  o.max_new_tokens = 100;
  o.suppress_tokens = {-1, model.vocabulary().ids().eot};
  o.suppress_blank = false;
  o.use_no_speech_threshold = false;
  return o;
}

}  // namespace tarnwick::bench
