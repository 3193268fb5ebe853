// WhisperSession: the buffers of one run and the calls that drive the network.
//
// Memory plan of the arena (one allocation per session, reused for every window):
//   [0, temporaries)        encoder intermediates, dead once encode() returns
//   [0, cross)              the decoder's cross-attention keys and values, written at the end
//                           of encode() over the dead intermediates
//   [max(both), + tail)     the encoder's residual stream and output, and the scratch of the
//                           cross key/value products (read while the cross store is written)
// Overlapping the first two saves the smaller of them (55 MB for whisper-small in int8).

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "model/model_impl.h"
#include "primitives/onednn.h"
#include "primitives/threads.h"

namespace tarnwick::speech {

namespace {

size_t aligned(size_t bytes) { return (bytes + 63) / 64 * 64; }

}  // namespace

struct WhisperSession::State {
  std::shared_ptr<const WhisperModel> owner;
  const WhisperModel::Impl& m;
  int threads;
  std::optional<primitives::TeamChooser> automatic;  // with a thread count of 0
  primitives::Runner runner;
  layers::EncoderPlan plan;
  platform::Buffer arena;
  layers::EncoderBuffers enc;
  ops::CrossKv cross;
  float* kv_scratch = nullptr;
  uint8_t* kv_q = nullptr;
  float* kv_row_factor = nullptr;
  ops::KvCache cache;
  layers::DecoderBuffers dec;
  std::vector<float*> capture_heads;           // [layer * heads + head]
  std::vector<float* const*> capture_layers;   // [layer] → its row of capture_heads
  platform::Buffer attention;
  bool encoded = false;
  bool started = false;

  void set_threads(int t) {
    threads = primitives::resolve_threads(t);
    // A team that changed the results would make what is heard depend on the machine's load:
    // there the team stays whole, and only the short spin (use_short_spin_waits) limits the
    // cost of sharing the processors.
    if (t > 0 || !primitives::team_size_keeps_results())
      automatic.reset();
    else if (!automatic)
      automatic.emplace(threads);
  }

  State(std::shared_ptr<const WhisperModel> model, const WhisperModel::Impl& impl, int t)
      : owner(std::move(model)), m(impl) {
    set_threads(t);
    const layers::EncoderWeights& e = m.encoder;
    const layers::DecoderWeights& d = m.decoder;
    const bool half = m.compute_type == "int8";
    plan = layers::plan_encoder(e, m.bfloat16_attention);
    cross.configure(static_cast<int>(d.layers.size()), d.heads, d.dh(), e.positions, half);

    size_t temporaries = 0;
    auto place = [&](size_t& offset, size_t bytes) {
      const size_t at = offset;
      offset += aligned(bytes);
      return at;
    };
    const size_t o_mel = place(temporaries, plan.mel);
    const size_t o_qkv = place(temporaries, plan.qkv);
    // The convolutions are done before the first layer fills qkv.
    const size_t o_conv1 = plan.conv1 <= plan.qkv ? o_qkv : place(temporaries, plan.conv1);
    const size_t o_attention = place(temporaries, plan.attention);
    const size_t o_ffn = place(temporaries, plan.ffn);
    const size_t o_q = place(temporaries, plan.q);
    const size_t o_row = place(temporaries, plan.row_factor);
    const size_t o_acc = place(temporaries, plan.acc);
    const size_t o_scores = place(temporaries, plan.scores);
    // The bfloat16 copies live only during attention, the FFN's buffer only after it.
    size_t o_qkv16 = o_ffn;
    size_t o_prob16 = o_ffn + aligned(plan.qkv16);
    if (aligned(plan.qkv16) + aligned(plan.probabilities16) > aligned(plan.ffn)) {
      o_qkv16 = place(temporaries, plan.qkv16);
      o_prob16 = place(temporaries, plan.probabilities16);
    }
    // The cross-attention keys and values are made once the encoder's temporaries are dead:
    // their scratch follows the cross storage, over what is left of the temporaries.
    size_t after_cross = aligned(cross.bytes());
    const size_t kv_rows = static_cast<size_t>(std::min(e.positions, layers::CROSS_KV_ROWS));
    const size_t o_kv = place(after_cross, kv_rows * 2 * d.d_model * sizeof(float));
    const size_t o_kv_q = place(after_cross, kv_rows * e.d_model);
    const size_t o_kv_row = place(after_cross, kv_rows * sizeof(float));
    size_t tail = std::max(temporaries, after_cross);
    const size_t o_x = place(tail, plan.x);
    const size_t o_out = place(tail, plan.out);
    arena = platform::Buffer(tail);
    char* base = arena.as<char>();
    enc.mel = reinterpret_cast<float*>(base + o_mel);
    enc.conv1 = reinterpret_cast<float*>(base + o_conv1);
    enc.qkv = reinterpret_cast<float*>(base + o_qkv);
    enc.attention = reinterpret_cast<float*>(base + o_attention);
    enc.ffn = reinterpret_cast<float*>(base + o_ffn);
    enc.q = reinterpret_cast<uint8_t*>(base + o_q);
    enc.row_factor = reinterpret_cast<float*>(base + o_row);
    enc.acc = reinterpret_cast<float*>(base + o_acc);
    enc.scores = reinterpret_cast<float*>(base + o_scores);
    if (plan.bfloat16_attention) {
      enc.low.qkv = reinterpret_cast<uint16_t*>(base + o_qkv16);
      enc.low.probabilities = reinterpret_cast<uint16_t*>(base + o_prob16);
    }
    enc.x = reinterpret_cast<float*>(base + o_x);
    enc.out = reinterpret_cast<float*>(base + o_out);
    cross.attach(base);
    kv_scratch = reinterpret_cast<float*>(base + o_kv);
    kv_q = reinterpret_cast<uint8_t*>(base + o_kv_q);
    kv_row_factor = reinterpret_cast<float*>(base + o_kv_row);

    cache.configure(static_cast<int>(d.layers.size()), d.heads, d.dh(), d.positions, half);
    capture_heads.assign(d.layers.size() * d.heads, nullptr);
    capture_layers.resize(d.layers.size());
    for (size_t l = 0; l < d.layers.size(); ++l) capture_layers[l] = capture_heads.data() + l * d.heads;
  }
};

WhisperSession::WhisperSession(std::shared_ptr<const WhisperModel> model, int threads) {
  if (!model) throw std::invalid_argument("WhisperSession needs a model");
  const WhisperModel::Impl& impl = *model->impl_;
  state_ = std::make_unique<State>(std::move(model), impl, threads);
}

WhisperSession::~WhisperSession() = default;

void WhisperSession::set_threads(int threads) { state_->set_threads(threads); }

int WhisperSession::threads() const { return state_->threads; }

const WhisperModel& WhisperSession::model() const { return *state_->owner; }

int WhisperSession::batch() const { return state_->started ? state_->cache.batch() : 0; }
int WhisperSession::length() const { return state_->started ? state_->cache.length() : 0; }

void WhisperSession::encode(std::span<const float> window) {
  State& s = *state_;
  const ModelDims& d = s.m.dims;
  const size_t expected = static_cast<size_t>(d.n_mels) * d.window_frames();
  if (window.size() != expected)
    throw std::invalid_argument("window holds " + std::to_string(window.size()) + " floats, expected " +
                                std::to_string(d.n_mels) + " mels x " + std::to_string(d.window_frames()) +
                                " frames = " + std::to_string(expected));
  // A window is the unit the automatic team size follows the machine's load by: a few seconds
  // of work, long enough to measure over, short enough to follow another program's start.
  if (s.automatic) s.threads = s.automatic->next();
  const primitives::ThreadScope scope(s.threads);
  s.encoded = false;
  s.started = false;
  layers::encode(s.runner, s.m.encoder, s.plan, window.data(), s.enc);
  layers::compute_cross_kv(s.runner, s.m.decoder, s.enc.out, s.m.encoder.positions, s.cross,
                           s.kv_scratch, s.kv_q, s.kv_row_factor);
  s.encoded = true;
}

void WhisperSession::start(int batch) {
  State& s = *state_;
  if (!s.encoded) throw std::logic_error("start() needs an encoded window: call encode() first");
  if (batch < 1) throw std::invalid_argument("batch " + std::to_string(batch) + " is not positive");
  s.cache.reset(batch);
  s.started = true;
}

StepResult WhisperSession::step(std::span<const int32_t> tokens, const StepOptions& options) {
  State& s = *state_;
  if (!s.started) throw std::logic_error("step() needs started sequences: call start() first");
  const ModelDims& d = s.m.dims;
  const int batch = s.cache.batch();
  if (tokens.empty() || tokens.size() % batch != 0)
    throw std::invalid_argument(std::to_string(tokens.size()) + " tokens do not divide among " +
                                std::to_string(batch) + " sequences");
  const int n = static_cast<int>(tokens.size() / batch);
  if (s.cache.length() + n > d.n_text_ctx)
    throw std::invalid_argument("sequences of " + std::to_string(s.cache.length() + n) +
                                " tokens exceed the decoder's " + std::to_string(d.n_text_ctx) + " positions");
  for (int32_t t : tokens)
    if (t < 0 || t >= d.n_vocab)
      throw std::invalid_argument("token id " + std::to_string(t) + " is outside the vocabulary of " +
                                  std::to_string(d.n_vocab));
  for (const auto& [layer, head] : options.attention_heads)
    if (layer < 0 || layer >= d.n_text_layer || head < 0 || head >= d.n_text_head)
      throw std::invalid_argument("attention head [" + std::to_string(layer) + ", " + std::to_string(head) +
                                  "] is outside the decoder's " + std::to_string(d.n_text_layer) +
                                  " layers of " + std::to_string(d.n_text_head) + " heads");

  const primitives::ThreadScope scope(s.threads);
  const int rows = batch * n;
  if (!options.all_positions && options.logits_at >= n)
    throw std::invalid_argument("logits_at " + std::to_string(options.logits_at) + " is not among the " +
                                std::to_string(n) + " new tokens of each sequence");
  const int extra = !options.all_positions && options.logits_at >= 0 ? options.logits_at : -1;
  const int logit_rows = options.all_positions ? rows : extra >= 0 ? 2 * batch : batch;
  s.dec.reserve(s.m.decoder, rows, logit_rows, d.n_audio_ctx, s.threads);

  const size_t per_head = static_cast<size_t>(rows) * d.n_audio_ctx;
  const size_t wanted = options.attention_heads.size() * per_head;
  if (wanted * sizeof(float) > s.attention.size()) s.attention = platform::Buffer(wanted * sizeof(float));
  float* const attention = s.attention.as<float>();
  std::fill(s.capture_heads.begin(), s.capture_heads.end(), nullptr);
  for (size_t i = 0; i < options.attention_heads.size(); ++i) {
    const auto [layer, head] = options.attention_heads[i];
    float*& slot = s.capture_heads[static_cast<size_t>(layer) * d.n_text_head + head];
    if (slot == nullptr) slot = attention + i * per_head;
  }

  layers::decode(s.runner, s.m.decoder, s.cache, s.cross, tokens.data(), batch, n,
                 options.all_positions, extra, wanted > 0 ? s.capture_layers.data() : nullptr, s.dec);

  // A head asked for twice was captured once, into its first place.
  for (size_t i = 0; i < options.attention_heads.size(); ++i) {
    const auto [layer, head] = options.attention_heads[i];
    const float* first = s.capture_heads[static_cast<size_t>(layer) * d.n_text_head + head];
    float* mine = attention + i * per_head;
    if (first != mine) std::memcpy(mine, first, per_head * sizeof(float));
  }

  StepResult r;
  const size_t main_rows = options.all_positions ? rows : batch;
  r.logits = std::span<const float>(s.dec.logits, main_rows * d.n_vocab);
  if (extra >= 0)
    r.logits_at = std::span<const float>(s.dec.logits + main_rows * d.n_vocab, static_cast<size_t>(batch) * d.n_vocab);
  r.positions = options.all_positions ? n : 1;
  r.attention = std::span<const float>(attention, wanted);
  return r;
}

void WhisperSession::truncate(int length) {
  State& s = *state_;
  if (!s.started) throw std::logic_error("truncate() needs started sequences: call start() first");
  if (length < 0 || length > s.cache.length())
    throw std::invalid_argument("cannot truncate sequences of " + std::to_string(s.cache.length()) +
                                " tokens to " + std::to_string(length));
  s.cache.truncate(length);
}

void WhisperSession::reorder(std::span<const int> parents) {
  State& s = *state_;
  if (!s.started) throw std::logic_error("reorder() needs started sequences: call start() first");
  if (parents.empty()) throw std::invalid_argument("reorder() needs at least one parent");
  for (int p : parents)
    if (p < 0 || p >= s.cache.batch())
      throw std::invalid_argument("parent " + std::to_string(p) + " is outside the batch of " +
                                  std::to_string(s.cache.batch()));
  s.cache.reorder(parents);
}

}  // namespace tarnwick::speech
