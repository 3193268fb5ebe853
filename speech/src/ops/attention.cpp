/*
 * Stores the decoder's attention keys and values and runs the attention of decoder and encoder.
 * KvCache keeps self-attention state in reference-counted blocks of KV_BLOCK positions, so that
 * sequences with a common past share memory; CrossKv lays out one window's keys and values in
 * storage it is given. A step calls prepare_append() first, then self_attention() for each layer,
 * and the cache's length must stay at its old value until the last layer is done. The decoder
 * functions describe their operands to a kernel through an AttentionCall, while the encoder
 * multiplies whole heads through oneDNN and uses neither store.
 */
#include "ops/attention.h"

#include <cassert>
#include <cstring>
#include <stdexcept>

#include "platform/team.h"

namespace tarnwick::speech::ops {

using primitives::KV_BLOCK;

namespace {

// Writes n floats as the cache's element type, `stride` elements apart.
void put(const float* from, char* to, int n, int64_t stride, bool half) {
  if (!half) {
    float* out = reinterpret_cast<float*>(to);
    for (int i = 0; i < n; ++i) out[i * stride] = from[i];
    return;
  }
  uint16_t* out = reinterpret_cast<uint16_t*>(to);
  const auto& k = primitives::kernels();
  if (stride == 1) {
    k.float_to_half(from, out, n);
    return;
  }
  // The conversion kernel writes its results side by side, so strided output is converted in
  // pieces on the stack and then scattered: n = 600 goes as 256, 256 and 88.
  uint16_t tmp[256];
  for (int first = 0; first < n; first += 256) {
    const int count = n - first < 256 ? n - first : 256;
    k.float_to_half(from + first, tmp, count);
    for (int i = 0; i < count; ++i) out[(first + i) * stride] = tmp[i];
  }
}

}  // namespace

// ---- KvCache -------------------------------------------------------------------------------------

void KvCache::configure(int layers, int heads, int dh, int max_positions, bool half) {
  layers_ = layers;
  heads_ = heads;
  dh_ = dh;
  max_positions_ = max_positions;
  // Rounded up, so a partly filled last block counts: if KV_BLOCK is 16, 448 positions take 28
  // blocks and 449 take 29.
  max_blocks_ = (max_positions + KV_BLOCK - 1) / KV_BLOCK;
  // One block holds its positions for every layer and head, keys and values (the factor 2). A
  // single id and reference count therefore cover the whole decoder.
  block_elements_ = int64_t{layers} * heads * 2 * dh * KV_BLOCK;
  element_ = half ? 2 : 4;
}

// Grows only. Live blocks keep their ids, so the tables stay valid, but the storage moves:
// pointers from key_base() or value_base() must be fetched again afterwards.
void KvCache::ensure_capacity(int blocks) {
  if (blocks <= capacity_) return;
  platform::Buffer grown(static_cast<size_t>(blocks) * block_bytes());
  // Copy only live blocks: copying untouched ones would make their pages resident.
  for (int32_t id = 0; id < capacity_; ++id)
    if (refs_[id] > 0) std::memcpy(grown.as<char>() + id * block_bytes(), block(id), block_bytes());
  storage_ = std::move(grown);
  refs_.resize(blocks, 0);
  // New ids go below the old free ones so that low ids (already-touched pages) are reused first.
  std::vector<int32_t> fresh;
  // Descending, because allocate() takes from the back: growing from 4 to 6 with free ids [3, 2]
  // gives [5, 4, 3, 2], and 2 is handed out first.
  for (int32_t id = blocks - 1; id >= capacity_; --id) fresh.push_back(id);
  free_.insert(free_.begin(), fresh.begin(), fresh.end());
  capacity_ = blocks;
}

// The caller receives the block with one reference, to be recorded in exactly one table entry. The
// contents are whatever the last user left.
int32_t KvCache::allocate() {
  if (free_.empty()) throw std::logic_error("key/value cache exhausted");
  const int32_t id = free_.back();
  free_.pop_back();
  assert(refs_[id] == 0);  // invariant (3)
  refs_[id] = 1;
  return id;
}

void KvCache::release(int32_t id) {
  assert(refs_[id] > 0);
  if (--refs_[id] == 0) free_.push_back(id);
}

// Starts `batch` empty sequences. Old references are dropped wholesale, not released one by one,
// so old table entries mean nothing afterwards.
void KvCache::reset(int batch) {
  // Enough for every sequence to own all its blocks, plus one more block each: 5 sequences of 28
  // blocks ask for 145.
  ensure_capacity(batch * max_blocks_ + batch);
  const size_t table_size = static_cast<size_t>(batch) * max_blocks_;
  // Both tables grow together, because reorder() fills the spare one and swaps them.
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

// Gives each sequence the blocks that the next n positions need, without moving length_. Call it
// once per step before store(): a second call would overwrite the entries of blocks just
// allocated.
void KvCache::prepare_append(int n) {
  assert(n >= 0 && length_ + n <= max_positions_);
  for (int b = 0; b < batch_; ++b) {
    int32_t* t = tables_.data() + static_cast<size_t>(b) * max_blocks_;
    // Invariant (2): the partial last block this sequence writes into is its own.
    assert(length_ % KV_BLOCK == 0 || refs_[t[length_ / KV_BLOCK]] == 1);
    // Only a position that opens a block allocates. If KV_BLOCK is 16, length 14 and n = 4 cover
    // positions 14 to 17, and only 16 takes a new block, as entry 1.
    for (int pos = length_; pos < length_ + n; ++pos)
      if (pos % KV_BLOCK == 0) t[pos / KV_BLOCK] = allocate();
  }
}

// New sequence i continues old sequence parents[i]. Only block ids are copied, apart from a shared
// partial last block, and the batch may grow or shrink.
void KvCache::reorder(std::span<const int> parents) {
  const int new_batch = static_cast<int>(parents.size());
  ensure_capacity(new_batch * max_blocks_ + new_batch);
  const size_t table_size = static_cast<size_t>(new_batch) * max_blocks_;
  // Rows are max_blocks_ apart whatever the batch, so the old rows keep their places when the
  // table grows.
  if (tables_.size() < table_size) {
    tables_.resize(table_size);
    spare_tables_.resize(table_size);
  }
  const int used = (length_ + KV_BLOCK - 1) / KV_BLOCK;
  for (int i = 0; i < new_batch; ++i) {
    assert(parents[i] >= 0 && parents[i] < batch_);
    const int32_t* from = table(parents[i]);
    int32_t* to = spare_tables_.data() + static_cast<size_t>(i) * max_blocks_;
    for (int j = 0; j < used; ++j) {
      to[j] = from[j];
      // New references are taken before the old ones are released, so a block that survives never
      // touches zero and the free list. With parents {0, 0, 2}, a block owned by sequence 0 goes
      // 1, 3, 2, one owned by sequence 1 ends at 0 and is freed, and one owned by sequence 2 stays
      // at 1.
      ++refs_[from[j]];
    }
  }
  for (int b = 0; b < batch_; ++b)
    for (int j = 0; j < used; ++j) release(table(b)[j]);
  tables_.swap(spare_tables_);
  batch_ = new_batch;
  // Must follow the swap and the new batch_, since it walks the new tables. Children of one parent
  // would otherwise write their next tokens into the same block.
  unshare_last_block();
}

void KvCache::truncate(int length) {
  assert(length >= 0 && length <= length_);
  const int used = (length_ + KV_BLOCK - 1) / KV_BLOCK;
  const int kept = (length + KV_BLOCK - 1) / KV_BLOCK;
  // Releases only blocks that lie wholly past the new end. If KV_BLOCK is 16, going from 40 to 20
  // frees entry 2 and keeps 0 and 1.
  for (int b = 0; b < batch_; ++b)
    for (int j = kept; j < used; ++j) release(table(b)[j]);
  length_ = length;
  // The cut may fall inside a block that was full and shared; it is now partial and will be
  // written again.
  unshare_last_block();
}

void KvCache::unshare_last_block() {
  const int used = (length_ + KV_BLOCK - 1) / KV_BLOCK;
  // Invariant (2): a partial last block is about to receive positions; copy it if shared.
  if (length_ % KV_BLOCK != 0) {
    const int last = used - 1;
    for (int i = 0; i < batch_; ++i) {
      int32_t& id = tables_[static_cast<size_t>(i) * max_blocks_ + last];
      // The last holder keeps the original: with three sharers, the first two get copies and the
      // third finds a count of 1.
      if (refs_[id] > 1) {
        const int32_t copy = allocate();
        std::memcpy(block(copy), block(id), block_bytes());
        // A plain decrement is enough, as the count was above 1 and cannot reach zero here.
        --refs_[id];
        id = copy;
      }
    }
  }
}

// Byte offset inside a block. With 6 heads, layer 1 head 2 comes after 8 areas of 2 * dh *
// KV_BLOCK elements.
size_t KvCache::offset(int layer, int head) const {
  return static_cast<size_t>((int64_t{layer} * heads_ + head) * 2 * dh_ * KV_BLOCK) * element_;
}

// The block must already have come from prepare_append(). Within a head's area, component i of the
// key in slot t is element i * KV_BLOCK + t, so one component of all positions lies together;
// after the keys, the value's component is element t * dh + i.
void KvCache::store(int layer, int head, int seq, int pos, const float* key, const float* value) {
  assert(seq >= 0 && seq < batch_ && pos >= 0 && pos < max_positions_);
  assert(refs_[table(seq)[pos / KV_BLOCK]] == 1);  // invariant (2): nobody else reads this block
  char* area = block(table(seq)[pos / KV_BLOCK]) + offset(layer, head);
  const int t = pos % KV_BLOCK;
  put(key, area + t * element_, dh_, KV_BLOCK, half());
  put(value, area + (static_cast<size_t>(dh_) * KV_BLOCK + static_cast<size_t>(t) * dh_) * element_, dh_, 1, half());
}

// Points into block 0; the kernel also gets the sequence's table and the block stride to reach the
// other blocks.
const void* KvCache::key_base(int layer, int head) const { return storage_.as<char>() + offset(layer, head); }

const void* KvCache::value_base(int layer, int head) const {
  return storage_.as<char>() + offset(layer, head) + static_cast<size_t>(dh_) * KV_BLOCK * element_;
}

// A block shared by several sequences counts once.
int KvCache::blocks_in_use() const { return capacity_ - static_cast<int>(free_.size()); }

// ---- CrossKv -------------------------------------------------------------------------------------

void CrossKv::configure(int layers, int heads, int dh, int positions, bool half) {
  layers_ = layers;
  heads_ = heads;
  dh_ = dh;
  positions_ = positions;
  blocks_ = (positions + KV_BLOCK - 1) / KV_BLOCK;
  element_ = half ? 2 : 4;
  identity_.resize(blocks_);
  // Blocks lie in order here, so this table maps each to itself and lets the kernel that follows
  // block ids read this store too.
  for (int j = 0; j < blocks_; ++j) identity_[j] = j;
}

// Here layer and head are the outer order: each head has all its key blocks together, followed by
// all its value blocks.
char* CrossKv::area(int layer, int head) const {
  return storage_ + static_cast<size_t>((int64_t{layer} * heads_ + head) * blocks_ * 2 * block_stride()) * element_;
}

const void* CrossKv::key_base(int layer, int head) const { return area(layer, head); }

const void* CrossKv::value_base(int layer, int head) const {
  return area(layer, head) + static_cast<size_t>(blocks_ * block_stride()) * element_;
}

// Each row of `kv` holds the keys of all heads, then the values of all heads. Rows may arrive in
// several calls, and a call may begin in the middle of a block.
void CrossKv::set_rows(int layer, int first, int count, const float* kv) {
  assert(layer >= 0 && layer < layers_ && first >= 0 && count >= 0 && first + count <= positions_);
  const int64_t width = 2 * int64_t{heads_} * dh_;
  const size_t block_bytes = static_cast<size_t>(block_stride()) * element_;
  const size_t values = static_cast<size_t>(blocks_) * block_bytes;
  // Each head writes only its own area, so the tasks need no locking.
  platform::parallel_for(heads_, [&](int64_t h, int) {
    char* base = area(layer, static_cast<int>(h));
    for (int t = first; t < first + count; ++t) {
      char* block = base + (t / KV_BLOCK) * block_bytes;
      const int slot = t % KV_BLOCK;
      // `t` counts from the start of the window but `kv` from `first`, hence the subtraction.
      const float* k = kv + (t - first) * width + int64_t{h} * dh_;
      put(k, block + slot * element_, dh_, KV_BLOCK, half());
      put(k + int64_t{heads_} * dh_, block + values + static_cast<size_t>(slot) * dh_ * element_, dh_, 1, half());
    }
  });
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
      for (int h = 0; h < heads; ++h)
        cache.store(layer, h, b, length + i, row + d_model + int64_t{h} * dh, row + 2 * d_model + int64_t{h} * dh);
    }
  // Head-major order: beams that share prefix blocks read them while they are still in cache.
  const int tasks = batch * heads;
  platform::parallel_for(tasks, [&](int64_t task, int thread) {
    // With a batch of 5, task 7 is head 1 of sequence 2.
    const int h = static_cast<int>(task) / batch;
    const int b = static_cast<int>(task) % batch;
    const int64_t row = int64_t{b} * n;
    primitives::AttentionCall call;
    call.q = qkv + row * width + int64_t{h} * dh;
    call.q_stride = width;
    call.rows = n;
    call.dh = dh;
    // The key count of the first new row, itself included; `causal` gives each later row one more.
    // With length 10 and n = 3 the rows see 11, 12 and 13 keys.
    call.n_keys = length + 1;
    call.causal = true;
    call.k_base = cache.key_base(layer, h);
    call.v_base = cache.value_base(layer, h);
    call.half = cache.half();
    call.blocks = cache.table(b);
    call.block_stride = cache.block_stride();
    // Each thread has its own ATTENTION_ROWS rows of scores, so tasks running at once do not
    // overwrite one another.
    call.scores = scratch.scores + thread * scratch.stride * primitives::ATTENTION_ROWS;
    call.scores_stride = scratch.stride;
    call.out = out + row * d_model + int64_t{h} * dh;
    call.out_stride = d_model;
    k.attention(call);
  }, int64_t{tasks} * (length + n) * n >= 4096);
}

void cross_attention(const CrossKv& kv, int layer, const float* q, int rows, int heads, int dh,
                     float* out, float* const* capture, const AttentionScratch& scratch) {
  const int64_t d_model = int64_t{heads} * dh;
  const int positions = kv.positions();
  const auto& k = primitives::kernels();
  // Consecutive rows of one head go to one thread: its keys and values stay in that core's cache.
  constexpr int CHUNK = primitives::ATTENTION_ROWS;
  // If CHUNK is 4, 10 rows make 3 chunks per head, the last with 2 rows.
  const int chunks = (rows + CHUNK - 1) / CHUNK;
  platform::parallel_for(int64_t{heads} * chunks, [&](int64_t task, int thread) {
      const int h = static_cast<int>(task / chunks);
      const int r0 = static_cast<int>(task % chunks) * CHUNK;
      primitives::AttentionCall call;
      call.q = q + int64_t{r0} * d_model + int64_t{h} * dh;
      call.q_stride = d_model;
      call.rows = rows - r0 < CHUNK ? rows - r0 : CHUNK;
      call.dh = dh;
      call.n_keys = positions;
      call.k_base = kv.key_base(layer, h);
      call.v_base = kv.value_base(layer, h);
      call.half = kv.half();
      call.blocks = kv.table();
      call.block_stride = kv.block_stride();
      call.scores = scratch.scores + thread * scratch.stride * CHUNK;
      call.scores_stride = scratch.stride;
      call.out = out + int64_t{r0} * d_model + int64_t{h} * dh;
      call.out_stride = d_model;
      // Null entries skip capture. A captured head fills [rows][positions], and the offset by r0
      // keeps its chunks in separate rows.
      if (capture != nullptr && capture[h] != nullptr) {
        call.capture = capture[h] + int64_t{r0} * positions;
        call.capture_stride = positions;
      }
      k.attention(call);
  });
}

// ---- encoder attention ---------------------------------------------------------------------------

void encoder_attention(primitives::Runner& runner, const float* qkv, int t, int heads, int dh,
                       int group, float* scores, float* out, const Bfloat16Attention* low) {
  using dt = dnnl::memory::data_type;
  const int64_t d_model = int64_t{heads} * dh;
  if (low != nullptr) {
    const int64_t H = heads, T = t, D = dh;
    // Every head's q, k and v made dense: the hardware's bfloat16 kernels take only dense
    // operands, and on strided views oneDNN falls back to a float-speed kernel.
    runner.reorder(dnnl::memory::desc({3, H, T, D}, dt::f32, dnnl::memory::dims{d_model, D, 3 * d_model, 1}),
                   dnnl::memory::desc({3, H, T, D}, dt::bf16, dnnl::memory::dims{H * T * D, T * D, D, 1}),
                   qkv, low->qkv);
    const dnnl::memory::desc q({T, D}, dt::bf16, dnnl::memory::dims{D, 1});
    // Dimensions and strides are swapped, so the dense [T][D] keys are read as their transpose
    // without a copy.
    const dnnl::memory::desc k({D, T}, dt::bf16, dnnl::memory::dims{1, D});
    const dnnl::memory::desc s({T, T}, dt::f32, dnnl::memory::dims{T, 1});
    const dnnl::memory::desc p({T, T}, dt::bf16, dnnl::memory::dims{T, 1});
    const dnnl::memory::desc v({T, D}, dt::bf16, dnnl::memory::dims{D, 1});
    const dnnl::memory::desc o({T, D}, dt::f32, dnnl::memory::dims{d_model, 1});
    // One head at a time, so `scores` and `probabilities` each need only T * T elements.
    for (int64_t h = 0; h < H; ++h) {
      // The dense copy holds all q, then all k, then all v: with 6 heads, the operands of head 2
      // are matrices 2, 8 and 14. No scaling by 1/sqrt(dh) appears because the queries already
      // carry it from their weights.
      runner.matmul(q, k, s, low->qkv + h * T * D, low->qkv + (H + h) * T * D, scores);
      runner.softmax(s, p, scores, low->probabilities);
      runner.matmul(p, v, o, low->probabilities, low->qkv + (2 * H + h) * T * D, out + h * D);
    }
    return;
  }
  const int64_t g = group;
  const int64_t T = t;
  const int64_t D = dh;
  // Strided views straight into the fused [t][q | k | v] rows; no copies.
  const dnnl::memory::desc q({g, T, D}, dt::f32, dnnl::memory::dims{D, 3 * d_model, 1});
  // The transpose of the keys, again made by strides alone: stepping T moves a whole fused row.
  const dnnl::memory::desc k({g, D, T}, dt::f32, dnnl::memory::dims{D, 1, 3 * d_model});
  const dnnl::memory::desc s({g, T, T}, dt::f32, dnnl::memory::dims{T * T, T, 1});
  const dnnl::memory::desc v({g, T, D}, dt::f32, dnnl::memory::dims{D, 3 * d_model, 1});
  const dnnl::memory::desc o({g, T, D}, dt::f32, dnnl::memory::dims{D, d_model, 1});
  // The descriptors are fixed at `group` heads, so `heads` must be a multiple of it: 8 heads in
  // groups of 4 run with first = 0 and 4. `scores` is reused by each group and holds group * T * T
  // floats.
  for (int first = 0; first < heads; first += group) {
    const int64_t col = int64_t{first} * dh;
    runner.matmul(q, k, s, qkv + col, qkv + d_model + col, scores);
    runner.softmax(s, scores);
    runner.matmul(s, v, o, scores, qkv + 2 * d_model + col, out + col);
  }
}

}  // namespace tarnwick::speech::ops
