#include "ops/attention.h"

#include <omp.h>

#include <cstring>
#include <stdexcept>

namespace tarnwick::speech::ops {

using primitives::KV_BLOCK;

// ---- KvCache -------------------------------------------------------------------------------------

void KvCache::configure(int layers, int heads, int dh, int max_positions) {
  layers_ = layers;
  heads_ = heads;
  dh_ = dh;
  max_positions_ = max_positions;
  max_blocks_ = (max_positions + KV_BLOCK - 1) / KV_BLOCK;
  block_floats_ = int64_t{layers} * heads * 2 * dh * KV_BLOCK;
}

void KvCache::ensure_capacity(int blocks) {
  if (blocks <= capacity_) return;
  platform::Buffer grown(static_cast<size_t>(blocks) * block_floats_ * sizeof(float));
  // Copy only live blocks: copying untouched ones would make their pages resident.
  for (int32_t id = 0; id < capacity_; ++id)
    if (refs_[id] > 0)
      std::memcpy(grown.as<float>() + id * block_floats_, block(id), block_floats_ * sizeof(float));
  storage_ = std::move(grown);
  refs_.resize(blocks, 0);
  // New ids go below the old free ones so that low ids (already-touched pages) are reused first.
  std::vector<int32_t> fresh;
  for (int32_t id = blocks - 1; id >= capacity_; --id) fresh.push_back(id);
  free_.insert(free_.begin(), fresh.begin(), fresh.end());
  capacity_ = blocks;
}

int32_t KvCache::allocate() {
  if (free_.empty()) throw std::logic_error("key/value cache exhausted");
  const int32_t id = free_.back();
  free_.pop_back();
  refs_[id] = 1;
  return id;
}

void KvCache::release(int32_t id) {
  if (--refs_[id] == 0) free_.push_back(id);
}

void KvCache::reset(int batch) {
  ensure_capacity(batch * max_blocks_ + batch);
  const size_t table_size = static_cast<size_t>(batch) * max_blocks_;
  if (tables_.size() < table_size) {
    tables_.resize(table_size);
    spare_tables_.resize(table_size);
  }
  free_.clear();
  for (int32_t id = capacity_ - 1; id >= 0; --id) {
    refs_[id] = 0;
    free_.push_back(id);
  }
  batch_ = batch;
  length_ = 0;
}

void KvCache::prepare_append(int n) {
  for (int b = 0; b < batch_; ++b) {
    int32_t* t = tables_.data() + static_cast<size_t>(b) * max_blocks_;
    for (int pos = length_; pos < length_ + n; ++pos)
      if (pos % KV_BLOCK == 0) t[pos / KV_BLOCK] = allocate();
  }
}

void KvCache::reorder(std::span<const int> parents) {
  const int new_batch = static_cast<int>(parents.size());
  ensure_capacity(new_batch * max_blocks_ + new_batch);
  const size_t table_size = static_cast<size_t>(new_batch) * max_blocks_;
  if (tables_.size() < table_size) {
    tables_.resize(table_size);
    spare_tables_.resize(table_size);
  }
  const int used = (length_ + KV_BLOCK - 1) / KV_BLOCK;
  for (int i = 0; i < new_batch; ++i) {
    const int32_t* from = table(parents[i]);
    int32_t* to = spare_tables_.data() + static_cast<size_t>(i) * max_blocks_;
    for (int j = 0; j < used; ++j) {
      to[j] = from[j];
      ++refs_[from[j]];
    }
  }
  for (int b = 0; b < batch_; ++b)
    for (int j = 0; j < used; ++j) release(table(b)[j]);
  tables_.swap(spare_tables_);
  batch_ = new_batch;
  // Invariant (2): a partial last block is about to receive positions; copy it if shared.
  if (length_ % KV_BLOCK != 0) {
    const int last = used - 1;
    for (int i = 0; i < batch_; ++i) {
      int32_t& id = tables_[static_cast<size_t>(i) * max_blocks_ + last];
      if (refs_[id] > 1) {
        const int32_t copy = allocate();
        std::memcpy(block(copy), block(id), block_floats_ * sizeof(float));
        --refs_[id];
        id = copy;
      }
    }
  }
}

float* KvCache::key_at(int layer, int head, int seq, int pos) {
  const int32_t id = table(seq)[pos / KV_BLOCK];
  return block(id) + (int64_t{layer} * heads_ + head) * 2 * dh_ * KV_BLOCK + pos % KV_BLOCK;
}

float* KvCache::value_at(int layer, int head, int seq, int pos) {
  const int32_t id = table(seq)[pos / KV_BLOCK];
  return block(id) + ((int64_t{layer} * heads_ + head) * 2 + 1) * dh_ * KV_BLOCK +
         int64_t{pos % KV_BLOCK} * dh_;
}

const float* KvCache::key_base(int layer, int head) const {
  return storage_.as<float>() + (int64_t{layer} * heads_ + head) * 2 * dh_ * KV_BLOCK;
}

const float* KvCache::value_base(int layer, int head) const {
  return key_base(layer, head) + int64_t{dh_} * KV_BLOCK;
}

int KvCache::blocks_in_use() const { return capacity_ - static_cast<int>(free_.size()); }

// ---- CrossKv -------------------------------------------------------------------------------------

void CrossKv::configure(int layers, int heads, int dh, int positions) {
  layers_ = layers;
  heads_ = heads;
  dh_ = dh;
  positions_ = positions;
  blocks_ = (positions + KV_BLOCK - 1) / KV_BLOCK;
  identity_.resize(blocks_);
  for (int j = 0; j < blocks_; ++j) identity_[j] = j;
}

const float* CrossKv::key_base(int layer, int head) const {
  return storage_ + (int64_t{layer} * heads_ + head) * blocks_ * block_stride();
}

const float* CrossKv::value_base(int layer, int head) const {
  return key_base(layer, head) + int64_t{dh_} * KV_BLOCK;
}

void CrossKv::set_layer(int layer, const float* kv) {
  const int64_t width = 2 * int64_t{heads_} * dh_;
#pragma omp parallel for schedule(static)
  for (int h = 0; h < heads_; ++h) {
    float* k = const_cast<float*>(key_base(layer, h));
    for (int t = 0; t < positions_; ++t) {
      float* kb = k + (t / KV_BLOCK) * block_stride();
      float* vb = kb + int64_t{dh_} * KV_BLOCK + (t % KV_BLOCK) * int64_t{dh_};
      const float* src = kv + t * width + int64_t{h} * dh_;
      const float* vsrc = src + int64_t{heads_} * dh_;
      for (int d = 0; d < dh_; ++d) {
        kb[d * KV_BLOCK + t % KV_BLOCK] = src[d];
        vb[d] = vsrc[d];
      }
    }
    // Positions past the window pad the last block; they are never attended to but are read.
    for (int t = positions_; t < blocks_ * KV_BLOCK; ++t) {
      float* kb = k + (t / KV_BLOCK) * block_stride();
      for (int d = 0; d < dh_; ++d) kb[d * KV_BLOCK + t % KV_BLOCK] = 0.0f;
    }
  }
}

// ---- decoder attention ---------------------------------------------------------------------------

void self_attention(KvCache& cache, int layer, const float* qkv, int batch, int n, int heads,
                    int dh, float* out, const AttentionScratch& scratch) {
  const int64_t d_model = int64_t{heads} * dh;
  const int64_t width = 3 * d_model;
  const int length = cache.length();
  const auto& k = primitives::kernels();
  // Keys and values first: a row attends to the tokens before it in the same step.
  for (int b = 0; b < batch; ++b)
    for (int i = 0; i < n; ++i) {
      const float* row = qkv + (int64_t{b} * n + i) * width;
      for (int h = 0; h < heads; ++h) {
        float* kd = cache.key_at(layer, h, b, length + i);
        float* vd = cache.value_at(layer, h, b, length + i);
        const float* ks = row + d_model + int64_t{h} * dh;
        const float* vs = row + 2 * d_model + int64_t{h} * dh;
        for (int d = 0; d < dh; ++d) {
          kd[d * KV_BLOCK] = ks[d];
          vd[d] = vs[d];
        }
      }
    }
  const int tasks = batch * heads;
#pragma omp parallel for schedule(static) if (tasks * (length + n) * n >= 4096)
  for (int task = 0; task < tasks; ++task) {
    const int b = task / heads;
    const int h = task % heads;
    float* scores = scratch.scores + omp_get_thread_num() * scratch.stride;
    for (int i = 0; i < n; ++i) {
      const int64_t row = int64_t{b} * n + i;
      k.attention(qkv + row * width + int64_t{h} * dh, dh, length + i + 1, cache.key_base(layer, h),
                  cache.value_base(layer, h), cache.table(b), cache.block_stride(), scores,
                  out + row * d_model + int64_t{h} * dh, nullptr);
    }
  }
}

void cross_attention(const CrossKv& kv, int layer, const float* q, int rows, int heads, int dh,
                     float* out, float* const* capture, const AttentionScratch& scratch) {
  const int64_t d_model = int64_t{heads} * dh;
  const int positions = kv.positions();
  const auto& k = primitives::kernels();
#pragma omp parallel for schedule(static) collapse(2)
  for (int h = 0; h < heads; ++h)
    for (int r = 0; r < rows; ++r) {
      float* scores = scratch.scores + omp_get_thread_num() * scratch.stride;
      float* keep = capture != nullptr && capture[h] != nullptr ? capture[h] + int64_t{r} * positions : nullptr;
      k.attention(q + int64_t{r} * d_model + int64_t{h} * dh, dh, positions, kv.key_base(layer, h),
                  kv.value_base(layer, h), kv.table(), kv.block_stride(), scores,
                  out + int64_t{r} * d_model + int64_t{h} * dh, keep);
    }
}

// ---- encoder attention ---------------------------------------------------------------------------

void encoder_attention(primitives::Runner& runner, const float* qkv, int t, int heads, int dh,
                       int group, float* scores, float* out) {
  using dt = dnnl::memory::data_type;
  const int64_t d_model = int64_t{heads} * dh;
  const int64_t g = group;
  const int64_t T = t;
  const int64_t D = dh;
  // Strided views straight into the fused [t][q | k | v] rows; no copies.
  const dnnl::memory::desc q({g, T, D}, dt::f32, dnnl::memory::dims{D, 3 * d_model, 1});
  const dnnl::memory::desc k({g, D, T}, dt::f32, dnnl::memory::dims{D, 1, 3 * d_model});
  const dnnl::memory::desc s({g, T, T}, dt::f32, dnnl::memory::dims{T * T, T, 1});
  const dnnl::memory::desc v({g, T, D}, dt::f32, dnnl::memory::dims{D, 3 * d_model, 1});
  const dnnl::memory::desc o({g, T, D}, dt::f32, dnnl::memory::dims{D, d_model, 1});
  for (int first = 0; first < heads; first += group) {
    const int64_t col = int64_t{first} * dh;
    runner.matmul(q, k, s, qkv + col, qkv + d_model + col, scores);
    runner.softmax(s, scores);
    runner.matmul(s, v, o, scores, qkv + 2 * d_model + col, out + col);
  }
}

}  // namespace tarnwick::speech::ops
