// What a loaded WhisperModel holds. Immutable after load; shared by every session.
#pragma once

#include <optional>
#include <string>

#include "layers/decoder.h"
#include "layers/encoder.h"
#include "speech/whisper.h"

namespace tarnwick::speech {

struct WhisperModel::Impl {
  ModelDims dims;
  std::optional<Vocabulary> vocabulary;
  ModelConfig config;
  std::string compute_type;
  bool bfloat16_attention = false;  // the encoder's attention products in bfloat16
  int binary_version = 0;
  layers::EncoderWeights encoder;
  layers::DecoderWeights decoder;
};

}  // namespace tarnwick::speech
