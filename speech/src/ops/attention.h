// Attention: the encoder's (oneDNN products over all positions) and the decoder's (vector
// kernels over cached keys and values in blocks of 16 positions).
//
// Decoder key/value cache invariants:
//  (1) every sequence of a batch has the same length; its positions [0, length) live in the
//      blocks its table lists, block j holding positions [16j, 16j + 16);
//  (2) a block referenced by several tables is full or never written again: reorder() copies a
//      shared partial last block before any sequence may append to it;
//  (3) a block with reference count 0 is on the free list.
// Sharing prefixes makes a beam reorder cost one partial block per sequence, not the history.
//
// Keys and values are stored as float32, or as IEEE half when the model computes in int8: a
// decoder step reads every cached key and value once (110 MB of cross-attention state for
// whisper-small in float32), and memory traffic, not arithmetic, sets the step time. Half keeps
// 11 bits of mantissa, far finer than the int8 products that computed the values.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/memory.h"
#include "primitives/kernels.h"
#include "primitives/onednn.h"

namespace tarnwick::speech::ops {

class KvCache {
 public:
  void configure(int layers, int heads, int dh, int max_positions, bool half);
  int batch() const { return batch_; }
  int length() const { return length_; }
  int max_positions() const { return max_positions_; }
  bool half() const { return element_ == 2; }

  // `batch` empty sequences.
  void reset(int batch);
  // Gives every sequence its own writable blocks for positions [length, length + n).
  void prepare_append(int n);
  void finish_append(int n) {
    assert(length_ + n <= max_positions_);
    length_ += n;
  }
  // Every sequence keeps its first `length` (<= length()) positions.
  void truncate(int length);
  // New sequence i continues old sequence parents[i] (each < batch()).
  void reorder(std::span<const int> parents);

  // Stores the key and value (dh floats each) of position `pos` of sequence `seq`.
  void store(int layer, int head, int seq, int pos, const float* key, const float* value);

  const void* key_base(int layer, int head) const;
  const void* value_base(int layer, int head) const;
  const int32_t* table(int seq) const { return tables_.data() + static_cast<size_t>(seq) * max_blocks_; }
  int64_t block_stride() const { return block_elements_; }  // in elements

  int blocks_in_use() const;

 private:
  void ensure_capacity(int blocks);
  void unshare_last_block();
  int32_t allocate();
  void release(int32_t id);
  char* block(int32_t id) const { return storage_.as<char>() + id * block_bytes(); }
  size_t block_bytes() const { return static_cast<size_t>(block_elements_) * element_; }
  size_t offset(int layer, int head) const;  // of a (layer, head) key area inside a block, bytes

  int layers_ = 0, heads_ = 0, dh_ = 0, max_positions_ = 0, max_blocks_ = 0;
  int64_t block_elements_ = 0;  // one block: every layer and head, keys then values
  size_t element_ = 4;
  int capacity_ = 0;
  int batch_ = 0, length_ = 0;
  platform::Buffer storage_;
  std::vector<int32_t> tables_, spare_tables_;
  std::vector<int32_t> refs_, free_;
};

// Cross-attention keys and values of one encoded window for every decoder layer, in the same
// block layout (blocks 0, 1, ... in order).
class CrossKv {
 public:
  void configure(int layers, int heads, int dh, int positions, bool half);
  // Scatters kv[count][2 * heads * dh] (keys, then values) of one layer's positions
  // [first, first + count).
  void set_rows(int layer, int first, int count, const float* kv);
  const void* key_base(int layer, int head) const;
  const void* value_base(int layer, int head) const;
  bool half() const { return element_ == 2; }
  // Each head's key blocks one after another, then its value blocks: each pass of the kernel
  // reads one unbroken stream.
  int64_t block_stride() const { return int64_t{dh_} * primitives::KV_BLOCK; }  // elements
  const int32_t* table() const { return identity_.data(); }
  int positions() const { return positions_; }
  size_t bytes() const { return static_cast<size_t>(layers_) * heads_ * blocks_ * 2 * block_stride() * element_; }
  // The storage is provided by the session (it shares memory with the encoder's scratch).
  void attach(void* storage) { storage_ = static_cast<char*>(storage); }

 private:
  char* area(int layer, int head) const;

  int layers_ = 0, heads_ = 0, dh_ = 0, positions_ = 0, blocks_ = 0;
  size_t element_ = 4;
  char* storage_ = nullptr;
  std::vector<int32_t> identity_;
};

// Per-thread score rows for the decoder kernels.
struct AttentionScratch {
  float* scores = nullptr;  // threads * ATTENTION_ROWS * stride floats
  int64_t stride = 0;
};

// Decoder self-attention of `batch` sequences of n new tokens each (rows b * n + i), with qkv
// rows [q | k | v] of width 3 * heads * dh. Stores the new keys and values at positions
// [cache.length(), + n) (prepare_append() must have run), then writes out[rows][heads * dh].
void self_attention(KvCache& cache, int layer, const float* qkv, int batch, int n, int heads,
                    int dh, float* out, const AttentionScratch& scratch);

// Cross-attention of `rows` query rows (width heads * dh) over the window. capture[h], when
// not null, receives head h's scores before the softmax as [rows][positions].
void cross_attention(const CrossKv& kv, int layer, const float* q, int rows, int heads, int dh,
                     float* out, float* const* capture, const AttentionScratch& scratch);

// Where the encoder's attention products take bfloat16 factors: qkv holds 3 * t * heads * dh
// values, probabilities t * t (one head at a time).
struct Bfloat16Attention {
  uint16_t* qkv = nullptr;
  uint16_t* probabilities = nullptr;
};

// Encoder self-attention over qkv[t][3 * heads * dh] → out[t][heads * dh], `group` heads at a
// time; `scores` holds group * t * t floats. With `low` the two products take bfloat16
// factors (float sums, float scores and softmax), one head at a time.
void encoder_attention(primitives::Runner& runner, const float* qkv, int t, int heads, int dh,
                       int group, float* scores, float* out,
                       const Bfloat16Attention* low = nullptr);

}  // namespace tarnwick::speech::ops
