// The Silero VAD v6 network's 16 kHz branch as this engine runs it, per 576-sample input
// (64 context + 512 new samples), reflect-padded by 64 on the right to 640:
//   STFT: 4 frames of 256 samples every 128, as a convolution with the stored basis
//         (129 real rows, then 129 imaginary rows), magnitude -> [4][129]
//   encoder: four kernel-3 convolutions, padding 1, each followed by ReLU:
//         129->128 stride 1, 128->64 stride 2, 64->64 stride 2, 64->128 stride 1 -> [1][128]
//   decoder: an LSTM cell (PyTorch gate order i, f, g, o; state h and c of 128) whose h goes
//         through ReLU, a 128->1 projection and a sigmoid: the speech probability.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "primitives/onednn.h"
#include "speech/vad.h"

namespace tarnwick::speech {

namespace vad {
inline constexpr int INPUT_SAMPLES = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;  // 576
inline constexpr int REFLECT_SAMPLES = 64;
inline constexpr int PADDED_SAMPLES = INPUT_SAMPLES + REFLECT_SAMPLES;  // 640
inline constexpr int FILTER_SAMPLES = 256;
inline constexpr int HOP_SAMPLES = 128;
inline constexpr int FRAMES = (PADDED_SAMPLES - FILTER_SAMPLES) / HOP_SAMPLES + 1;  // 4
inline constexpr int BINS = FILTER_SAMPLES / 2 + 1;                                 // 129
inline constexpr int HIDDEN = 128;
inline constexpr int GATES = 4 * HIDDEN;
inline constexpr int BATCH_WINDOWS = 128;  // windows whose encoder runs as one set of products

struct ConvLayer {
  int in_channels = 0;
  int out_channels = 0;
  int stride = 1;
  std::vector<float> weight;        // [out][in][3], as stored
  std::vector<float> bias;          // [out]
  primitives::PackedMatrix packed;  // weight as [out][in * 3]
};

inline constexpr std::array<std::array<int, 3>, 4> ENCODER_SHAPES = {
    {{BINS, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, HIDDEN, 1}}};  // in, out, stride
}  // namespace vad

struct VadModel::Weights {
  std::vector<float> stft_basis;  // [2 * BINS][FILTER_SAMPLES]
  primitives::PackedMatrix stft_packed;
  std::array<vad::ConvLayer, 4> encoder;
  std::vector<float> weight_ih;  // [GATES][HIDDEN]
  std::vector<float> weight_hh;  // [GATES][HIDDEN]
  std::vector<float> gate_bias;  // bias_ih + bias_hh, [GATES]
  primitives::PackedMatrix ih_packed;
  std::vector<float> head_weight;  // [HIDDEN]
  float head_bias = 0.0f;
};

}  // namespace tarnwick::speech
