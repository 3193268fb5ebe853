/*
 * Packs weight matrices and convolution filters into layouts oneDNN picks, and runs products,
 * softmaxes, conversions and convolutions through a cache of primitives. pack_matrix() and
 * pack_conv() describe a primitive with the weights' layout left open and reorder the weights into
 * its choice; a Runner then makes primitives for that fixed layout. It finds them again by shape
 * and team size, points their memory objects at the caller's buffers on each call and lends them
 * one shared scratchpad, so a Runner serves one call at a time. Two probes use these same paths to
 * test the results' exactness and their independence of the team's size.
 */
#include "primitives/onednn.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "primitives/onednn_runtime.h"
#include "primitives/onednn_version.h"
#include "primitives/threads.h"
#include "speech/whisper.h"

namespace tarnwick::speech::primitives {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

namespace {

[[noreturn]] void fail(const std::string& what, const dnnl::error& e) {
  throw std::runtime_error("oneDNN cannot " + what + ": " + e.what());
}

// For the C API calls, which return a status where the C++ wrappers throw dnnl::error.
void check(dnnl_status_t status, const char* what) {
  if (status != dnnl_success)
    throw std::runtime_error(std::string("oneDNN cannot ") + what + " (status " +
                             std::to_string(static_cast<int>(status)) + ")");
}

// Callers test for NONE first and add no post-op then, so undef does not reach oneDNN from here.
dnnl::algorithm eltwise_of(Activation act) {
  switch (act) {
    case Activation::GELU: return dnnl::algorithm::eltwise_gelu_erf;
    case Activation::GELU_TANH: return dnnl::algorithm::eltwise_gelu_tanh;
    case Activation::RELU: return dnnl::algorithm::eltwise_relu;
    case Activation::NONE: break;
  }
  return dnnl::algorithm::undef;
}

// oneDNN fixes a primitive's thread count when it is made (its work split and scratchpad
// follow it) and then runs that many whatever the team is: a team that shrinks under load
// needs primitives of its own size.
int team() { return team_for_new_primitives(); }

// Makes the caller supply the scratchpad at execution, which lets the primitives of a Runner share
// one buffer. Packing uses the same attribute, so that the layout is chosen under the conditions
// it will run with.
dnnl::primitive_attr user_scratchpad() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

// Offset in elements of logical index `idx` in a blocked layout.
int64_t blocked_offset(const onednn_version::BlockedLayout& b, const int64_t* idx) {
  // block[d] is the product of all inner blocks of dimension d. With inner blocks of 16 over
  // dimension 1 and then 4 over dimension 0, index {6, 18} lies in outer block {1, 1}, at {2, 2}
  // within it.
  int64_t block[DNNL_MAX_NDIMS];
  int64_t within[DNNL_MAX_NDIMS];
  for (int64_t& n : block) n = 1;  // all of it: GCC cannot tell that inner_idxs stay below ndims
  for (int i = 0; i < b.inner_nblks; ++i) block[b.inner_idxs[i]] *= b.inner_blks[i];
  int64_t off = b.offset0;
  for (int d = 0; d < b.ndims; ++d) {
    off += idx[d] / block[d] * b.strides[d];
    within[d] = idx[d] % block[d];
  }
  // Walks from the innermost block outwards. In the example, dimension 0 adds 2 * 1 and dimension
  // 1 adds 2 * 4, so the element is 10 past the start of its block. The division leaves the rest
  // of the index for a further block of the same dimension, as in layouts that split one dimension
  // twice.
  int64_t stride = 1;
  for (int i = b.inner_nblks - 1; i >= 0; --i) {
    const int d = b.inner_idxs[i];
    off += within[d] % b.inner_blks[i] * stride;
    within[d] /= b.inner_blks[i];
    stride *= b.inner_blks[i];
  }
  return off;
}

// Waits for the copy to finish, so the source may go away as soon as this returns. The casts are
// there because execute() takes both memories as non-const; `from` is just read.
void reorder_into(const dnnl::memory& from, const dnnl::memory& to) {
  dnnl::stream s = team_stream(cpu_engine());
  dnnl::reorder(from, to).execute(s, const_cast<dnnl::memory&>(from), const_cast<dnnl::memory&>(to));
  s.wait();
}

}  // namespace

// The one engine on which this code makes its memories, streams and primitives; oneDNN wants those
// used together to share an engine. It is made on first use.
const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// `typical_m` is the number of input rows the layout is chosen for; linear_entry() can still make
// products of other row counts over that layout. The weights are copied, so `plain` is not needed
// afterwards.
PackedMatrix pack_matrix(const void* plain, int64_t rows, int64_t cols, bool int8,
                         int64_t typical_m) {
  PackedMatrix p;
  p.rows = rows;
  p.cols = cols;
  p.int8 = int8;
  p.typical_m = typical_m;
  const dt type = int8 ? dt::s8 : dt::f32;
  // Inputs arrive as q + 128, so each output is too large by 128 times the sum of its row's
  // weights. For weights 3 and -1 and q of 10 and 20, the product gives 138 * 3 - 148 = 266
  // instead of 10, and the sum kept here is 128 * 2 = 256. Runner::matmul() leaves the excess in
  // its output.
  if (int8) {
    const auto* w = static_cast<const int8_t*>(plain);
    p.shift_sums.resize(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      int64_t sum = 0;
      for (int64_t c = 0; c < cols; ++c) sum += w[r * cols + c];
      p.shift_sums[static_cast<size_t>(r)] = static_cast<float>(128 * sum);
    }
  }
  try {
    // As the B operand of a [m][cols] x [cols][rows] product, the file's [rows][cols] matrix is
    // the transposed ("ba") layout.
    const dnnl::memory::desc plain_desc({cols, rows}, type, tag::ba);
    const dnnl::memory::desc src({typical_m, cols}, int8 ? dt::u8 : dt::f32, tag::ab);
    // Layout `any` leaves the choice to oneDNN, and the primitive descriptor made from it tells
    // what it chose.
    const dnnl::memory::desc any({cols, rows}, type, tag::any);
    const dnnl::memory::desc dst({typical_m, rows}, dt::f32, tag::ab);
    const dnnl::matmul::primitive_desc pd =
        onednn_version::matmul(src, any, dst, user_scratchpad(), cpu_engine());
    p.desc = pd.weights_desc();
    // The size comes from the descriptor, as a blocked layout may pad rows and columns to whole
    // blocks and so need more than rows * cols elements.
    p.storage = platform::Buffer(p.desc.get_size());
    p.memory = dnnl::memory(p.desc, cpu_engine(), p.storage.data());
    const dnnl::memory from(plain_desc, cpu_engine(), const_cast<void*>(plain));
    reorder_into(from, p.memory);
  } catch (const dnnl::error& e) {
    fail("pack a " + std::to_string(rows) + "x" + std::to_string(cols) + " matrix", e);
  }
  return p;
}

bool bfloat16_native() {
  // The instruction sets are bit sets, each including the ones below it; this honours
  // DNNL_MAX_CPU_ISA like every oneDNN kernel choice.
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
  // All the bits of the mask must be there: a lesser set shares some of them, so a nonzero `&`
  // alone would prove nothing.
  return (isa & bf16) == bf16;
}

// Tells whether int8 products come out exact at the extremes of the range. Where a CPU's
// instructions add two byte products in 16 bits, 2 * 255 * 127 = 64770 exceeds 32767 and
// saturates. The test runs once, on first call, and the answer is kept.
bool int8_full_range_exact() {
  static const bool exact = [] {
    // Largest same-sign products (inputs are shifted to unsigned bytes: 127 becomes 255) and
    // mixed signs, at the row counts of a decoder step, a beam step and an encoder block.
    constexpr int64_t cols = 256, rows = 32;
    std::vector<int8_t> w(rows * cols);
    // Even rows hold 127 throughout and reach the largest sum; odd rows alternate -127 and 127, so
    // their exact sum is 0.
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < cols; ++c) w[r * cols + c] = static_cast<int8_t>(r % 2 == 0 ? 127 : (c % 2 ? 127 : -127));
    Runner runner;
    // Each row count packs its own matrix, because the layout may depend on it. The Runner may
    // outlive `p`: its cached entries hold no weights, which are handed over at each call.
    for (int64_t m : {1, 5, 64}) {
      const PackedMatrix p = pack_matrix(w.data(), rows, cols, true, m);
      std::vector<uint8_t> x(m * cols);
      // 255 and 1 are the shifted forms of 127 and -127, the ends of the quantised range.
      for (int64_t i = 0; i < m; ++i)
        for (int64_t c = 0; c < cols; ++c) x[i * cols + c] = static_cast<uint8_t>(i % 3 == 2 ? 1 : 255);
      std::vector<float> y(m * rows);
      runner.matmul(p, x.data(), m, y.data());
      for (int64_t i = 0; i < m; ++i)
        for (int64_t r = 0; r < rows; ++r) {
          double expected = 0;
          for (int64_t c = 0; c < cols; ++c) expected += static_cast<double>(x[i * cols + c]) * w[r * cols + c];
          // Exact comparison is fair here: the largest sum, 256 * 255 * 127 = 8290560, is below
          // 2^24, so a float holds each of these whole numbers.
          if (static_cast<double>(y[i * rows + r]) != expected) return false;
        }
    }
    return true;
  }();
  return exact;
}

// Tells whether products give the same bits at each team size from 1 to default_threads().
// Splitting a sum differently among threads can change its rounding, so the one-thread results
// serve as the reference. The test runs once, on first call, and the answer is kept.
bool team_size_keeps_results() {
  static const bool same = [] {
    const int most = default_threads();
    // An encoder head over 1500 positions (its scores, then the weighted values: a sum over
    // 1500 terms for 64 columns) and a float32 layer at a beam step and at a block of rows.
    constexpr int64_t T = 1500, D = 64, ROWS = 768, COLS = 3072;
    // A fixed seed gives the same inputs on each run. The state carries on from one fill to the
    // next, so the buffers differ from each other.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto fill = [&](std::vector<float>& v) {
      for (float& x : v) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 24 bits, moved down by 2^23 and divided by 2^23, give values in [-1, 1) that a
        // float holds exactly: 0 becomes -1 and 2^23 becomes 0.
        x = static_cast<float>(static_cast<int64_t>(state >> 40) - (int64_t{1} << 23)) / static_cast<float>(1 << 23);
      }
    };
    std::vector<float> q(T * D), k(D * T), v(T * D), p(T * T), w(ROWS * COLS), x(64 * COLS);
    fill(q), fill(k), fill(v), fill(p), fill(w), fill(x);
    const dnnl::memory::desc dq({1, T, D}, dt::f32, tag::abc), dk({1, D, T}, dt::f32, tag::abc),
        ds({1, T, T}, dt::f32, tag::abc), dv({1, T, D}, dt::f32, tag::abc), dout({1, T, D}, dt::f32, tag::abc);
    std::vector<float> first;
    for (int team = 1; team <= most; ++team) {
      // Set before the Runner is made and the weights are packed, so that both work under this
      // team size.
      const ThreadScope scope(team);
      Runner runner;
      // Laid out as T * T scores, T * D weighted values, then 5 + 64 = 69 rows from the float32
      // layer. The bfloat16 results, if any, are appended after these.
      std::vector<float> out(T * T + T * D + 69 * ROWS);
      runner.matmul(dq, dk, ds, q.data(), k.data(), out.data());
      runner.matmul(ds, dv, dout, p.data(), v.data(), out.data() + T * T);
      if (bfloat16_native()) {  // the encoder's attention takes bfloat16 factors there
        const auto half = [](const dnnl::memory::desc& d) {
          return dnnl::memory::desc(onednn_version::dims(d), dt::bf16, tag::abc);
        };
        std::vector<uint16_t> hq(T * D), hk(D * T), hp(T * T), hv(T * D);
        runner.reorder(dq, half(dq), q.data(), hq.data());
        runner.reorder(dk, half(dk), k.data(), hk.data());
        runner.reorder(ds, half(ds), p.data(), hp.data());
        runner.reorder(dv, half(dv), v.data(), hv.data());
        std::vector<float> scores(T * T), values(T * D);
        runner.matmul(half(dq), half(dk), ds, hq.data(), hk.data(), scores.data());
        runner.matmul(half(ds), half(dv), dout, hp.data(), hv.data(), values.data());
        out.insert(out.end(), scores.begin(), scores.end());
        out.insert(out.end(), values.begin(), values.end());
      }
      for (int64_t m : {5, 64}) {
        const PackedMatrix packed = pack_matrix(w.data(), ROWS, COLS, false, m);
        // out.data() is read afresh here, since the inserts above may have moved the vector. The
        // 5-row result comes first and the 64-row one starts 5 * ROWS after it.
        runner.matmul(packed, x.data(), m, out.data() + T * T + T * D + (m == 5 ? 0 : 5 * ROWS));
      }
      if (team == 1)
        first = std::move(out);
      else if (std::memcmp(first.data(), out.data(), out.size() * sizeof(float)) != 0)
        return false;
    }
    return true;
  }();
  return same;
}

// Reads one row of the original matrix back out of the packed storage, element by element. An int8
// row comes out as its whole-number weights, without any quantisation factor.
void PackedMatrix::read_row(int64_t row, float* out) const {
  const onednn_version::BlockedLayout layout = onednn_version::blocked_layout(desc);
  if (!layout.blocked) throw std::logic_error("packed matrix is not blocked");
  // Undoes a scale that the packed int8 weights may carry: with a stored_scale of 0.5, a stored 50
  // reads as 100.
  const float adjust = 1.0f / layout.stored_scale;
  for (int64_t k = 0; k < cols; ++k) {
    // The descriptor's dimensions are {cols, rows}, so the column comes first.
    const int64_t idx[2] = {k, row};
    const int64_t off = blocked_offset(layout, idx);
    out[k] = int8 ? storage.as<const int8_t>()[off] * adjust : storage.as<const float>()[off];
  }
}

// Prepares a convolution of kernel width 3 for one fixed input width; another width needs another
// PackedConv. Weights and bias are both copied.
PackedConv pack_conv(const float* weights, const float* bias, int64_t in_channels,
                     int64_t out_channels, int64_t width, int64_t stride, Activation act) {
  PackedConv c;
  c.stride = stride;
  c.act = act;
  c.bias.assign(bias, bias + out_channels);
  // Counts one padded position at each end: a width of 3000 gives 2999 / 2 + 1 = 1500 at stride 2,
  // and 3000 at stride 1.
  const int64_t out_width = (width + 2 - 3) / stride + 1;
  try {
    // Dimensions are named as batch, channels, width whatever the layout; the nwc tag says that
    // the channels of one position lie together in memory.
    c.src_desc = dnnl::memory::desc({1, in_channels, width}, dt::f32, tag::nwc);
    c.dst_desc = dnnl::memory::desc({1, out_channels, out_width}, dt::f32, tag::nwc);
    c.bias_desc = dnnl::memory::desc({out_channels}, dt::f32, tag::a);
    const dnnl::memory::desc wany({out_channels, in_channels, 3}, dt::f32, tag::any);
    // Runner::conv() builds the same attributes again, so the layout is chosen for the primitive
    // that will run, activation included.
    dnnl::primitive_attr attr = user_scratchpad();
    if (act != Activation::NONE) {
      dnnl::post_ops po;
      onednn_version::append_eltwise(po, eltwise_of(act));
      attr.set_post_ops(po);
    }
    const dnnl::convolution_forward::primitive_desc pd = onednn_version::convolution(
        c.src_desc, wany, c.bias_desc, c.dst_desc, stride, attr, cpu_engine());
    c.weights_desc = pd.weights_desc();
    c.weights_storage = platform::Buffer(c.weights_desc.get_size());
    c.weights = dnnl::memory(c.weights_desc, cpu_engine(), c.weights_storage.data());
    const dnnl::memory from(dnnl::memory::desc({out_channels, in_channels, 3}, dt::f32, tag::oiw),
                            cpu_engine(), const_cast<float*>(weights));
    reorder_into(from, c.weights);
  } catch (const dnnl::error& e) {
    fail("prepare a convolution", e);
  }
  return c;
}

// ---- Runner ------------------------------------------------------------------------------------

struct Runner::Key {
  // typical_m counts because it may have led to another packed layout, for which a primitive of
  // the same shape would be wrong. The weights' address is left out, so layers of equal shape
  // share one primitive.
  int64_t m, rows, cols, typical_m;
  bool int8;
  int threads;
  // A new field must join both ties, or the map would hand out a primitive made for something
  // else.
  bool operator<(const Key& o) const {
    return std::tie(m, rows, cols, typical_m, int8, threads) <
           std::tie(o.m, o.rows, o.cols, o.typical_m, o.int8, o.threads);
  }
};

// A cached primitive with the memory objects for its arguments. Descriptors that a kind does not
// use stay empty and so compare equal in shaped_entry().
struct Runner::Entry {
  Kind kind = Kind::LINEAR;
  int threads = 1;  // the team it was made for
  dnnl::primitive prim;
  dnnl::memory::desc a, b, c;       // what a MATMUL, SOFTMAX or REORDER entry was made for
  const PackedConv* conv = nullptr;  // what a CONV entry was made for
  // Memory objects whose data handle is set on each call, by argument id.
  std::vector<std::pair<int, dnnl::memory>> args;

  void add_arg(int id, const dnnl::memory::desc& d) {
    // DNNL_MEMORY_NONE allocates nothing; a buffer must be set before the primitive runs.
    args.emplace_back(id, dnnl::memory(d, cpu_engine(), DNNL_MEMORY_NONE));
  }
};

Runner::Runner() : stream_(team_stream(cpu_engine())) {}
// Defined here, where Entry is a complete type, as destroying the owned entries requires.
Runner::~Runner() = default;

// Takes ownership of the entry and grows the shared scratchpad if this primitive needs more than
// the ones before it. The memory object is remade with the buffer, since it holds the buffer's
// address. Entries are held by pointer, so the returned reference stays good as more are added.
Runner::Entry& Runner::add_entry(std::unique_ptr<Entry> e, const dnnl::primitive_desc_base& pd) {
  const size_t need = pd.scratchpad_desc().get_size();
  if (need > scratch_.size()) {
    scratch_ = platform::Buffer(need);
    scratch_memory_ = dnnl::memory(dnnl::memory::desc({static_cast<int64_t>(need)}, dt::u8, tag::a),
                                   cpu_engine(), scratch_.data());
  }
  entries_.push_back(std::move(e));
  return *entries_.back();
}

// Points the entry's memory objects at this call's buffers, without copying, and runs it. Each id
// must have been given to add_arg(), or this throws. The callers pass at most three arguments,
// which with the scratchpad fit well within the list.
void Runner::execute(Entry& e, std::initializer_list<std::pair<int, const void*>> args) {
  dnnl_exec_arg_t list[8];
  int n = 0;
  for (const auto& [id, ptr] : args) {
    dnnl_memory_t mem = nullptr;
    for (auto& [arg_id, m] : e.args)
      if (arg_id == id) {
        check(dnnl_memory_set_data_handle(m.get(), const_cast<void*>(ptr)),
              "set a buffer");
        mem = m.get();
      }
    if (mem == nullptr) throw std::logic_error("primitive argument without a memory object");
    list[n++] = {id, mem};
  }
  // Still null while no entry has needed a scratchpad; after that it goes along with each call,
  // whether or not this primitive uses it.
  if (scratch_memory_) list[n++] = {DNNL_ARG_SCRATCHPAD, scratch_memory_.get()};
  check(dnnl_primitive_execute(e.prim.get(), stream_.get(), n, list), "execute a primitive");
}

// Finds or makes the product of m input rows with weights laid out like w's. The source type
// follows w.int8: shifted unsigned bytes or floats.
Runner::Entry& Runner::linear_entry(const PackedMatrix& w, int64_t m) {
  const Key key{m, w.rows, w.cols, w.typical_m, w.int8, team()};
  if (auto it = linear_.find(key); it != linear_.end()) return *it->second;
  try {
    auto e = std::make_unique<Entry>();
    const dnnl::memory::desc src({m, w.cols}, w.int8 ? dt::u8 : dt::f32, tag::ab);
    const dnnl::memory::desc dst({m, w.rows}, dt::f32, tag::ab);
    // Passing w.desc instead of `any` holds oneDNN to the layout the weights are already packed
    // in.
    const dnnl::matmul::primitive_desc pd =
        onednn_version::matmul(src, w.desc, dst, user_scratchpad(), cpu_engine());
    e->kind = Kind::LINEAR;
    e->threads = key.threads;
    e->prim = dnnl::matmul(pd);
    e->add_arg(DNNL_ARG_SRC, src);
    e->add_arg(DNNL_ARG_DST, dst);
    Entry& added = add_entry(std::move(e), pd);
    linear_.emplace(key, &added);
    return added;
  } catch (const dnnl::error& e) {
    fail("multiply " + std::to_string(m) + " rows by a " + std::to_string(w.rows) + "x" +
             std::to_string(w.cols) + " matrix",
         e);
  }
}

// `x` holds m rows of w.cols values, uint8_t for int8 weights and float otherwise; `y` receives m
// rows of w.rows floats.
void Runner::matmul(const PackedMatrix& w, const void* x, int64_t m, float* y) {
  Entry& e = linear_entry(w, m);
  // The weights keep their own memory object: setting a handle on it would rewrite padding.
  dnnl_exec_arg_t list[4];
  int n = 0;
  for (auto& [id, mem] : e.args) {
    const void* ptr = id == DNNL_ARG_SRC ? x : static_cast<const void*>(y);
    check(dnnl_memory_set_data_handle(mem.get(), const_cast<void*>(ptr)), "set a buffer");
    list[n++] = {id, mem.get()};
  }
  list[n++] = {DNNL_ARG_WEIGHTS, w.memory.get()};
  if (scratch_memory_) list[n++] = {DNNL_ARG_SCRATCHPAD, scratch_memory_.get()};
  check(dnnl_primitive_execute(e.prim.get(), stream_.get(), n, list), "execute a matrix product");
}

// Finds or makes an entry identified by its kind, its descriptors (three at most) and the team's
// size. `describe` is called just when none matches, so a repeated shape costs a search of the
// list.
Runner::Entry& Runner::shaped_entry(Kind kind,
                                    std::initializer_list<std::pair<int, dnnl::memory::desc>> args,
                                    const char* what,
                                    const std::function<dnnl::primitive_desc_base()>& describe) {
  dnnl::memory::desc shape[3];
  size_t n = 0;
  for (const auto& [id, d] : args) shape[n++] = d;
  // Entries for other team sizes stay in the list, so a team that returns to an earlier size finds
  // its primitives again.
  const int threads = team();
  for (auto& e : entries_)
    if (e->kind == kind && e->threads == threads && e->a == shape[0] && e->b == shape[1] && e->c == shape[2])
      return *e;
  try {
    auto e = std::make_unique<Entry>();
    const dnnl::primitive_desc_base pd = describe();
    e->kind = kind;
    e->threads = threads;
    e->a = shape[0];
    e->b = shape[1];
    e->c = shape[2];
    // Made from the C handle, which lets one path serve matmul, softmax and reorder alike.
    e->prim = dnnl::primitive(pd.get());
    for (const auto& [id, d] : args) e->add_arg(id, d);
    return add_entry(std::move(e), pd);
  } catch (const dnnl::error& e) {
    fail(what, e);
  }
}

// Both factors change from call to call here, so the second is set through execute() like the
// first instead of bringing its own memory object.
void Runner::matmul(const dnnl::memory::desc& a, const dnnl::memory::desc& b,
                    const dnnl::memory::desc& c, const void* pa, const void* pb, float* pc) {
  Entry& e = shaped_entry(
      Kind::MATMUL, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}},
      "multiply attention matrices", [&] {
        return onednn_version::matmul(a, b, c, user_scratchpad(), cpu_engine());
      });
  execute(e, {{DNNL_ARG_SRC, pa}, {DNNL_ARG_WEIGHTS, pb}, {DNNL_ARG_DST, pc}});
}

void Runner::softmax(const dnnl::memory::desc& x, float* px) { softmax(x, x, px, px); }

// Normalises over the last dimension: for {1, T, T} that is axis 2, each row of scores by itself.
// `py` is untyped because `y` decides the element type.
void Runner::softmax(const dnnl::memory::desc& x, const dnnl::memory::desc& y, const float* px,
                     void* py) {
  Entry& e = shaped_entry(Kind::SOFTMAX, {{DNNL_ARG_SRC, x}, {DNNL_ARG_DST, y}}, "run a softmax",
                          [&] {
                            return onednn_version::softmax(
                                x, y, static_cast<int>(onednn_version::dims(x).size()) - 1, user_scratchpad(),
                                cpu_engine());
                          });
  execute(e, {{DNNL_ARG_SRC, px}, {DNNL_ARG_DST, py}});
}

void Runner::reorder(const dnnl::memory::desc& from, const dnnl::memory::desc& to,
                     const void* pfrom, void* pto) {
  Entry& e = shaped_entry(Kind::REORDER, {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}},
                          "convert a tensor", [&] {
                            return dnnl::reorder::primitive_desc(cpu_engine(), from, cpu_engine(),
                                                                 to, user_scratchpad());
                          });
  execute(e, {{DNNL_ARG_FROM, pfrom}, {DNNL_ARG_TO, pto}});
}

// Entries are matched by the address of `w`, so a PackedConv must stay alive and in place for as
// long as this Runner may be asked to run it.
void Runner::conv(const PackedConv& w, const float* src, float* dst) {
  Entry* found = nullptr;
  const int threads = team();
  for (auto& e : entries_)
    if (e->kind == Kind::CONV && e->threads == threads && e->conv == &w) found = e.get();
  if (found == nullptr) {
    try {
      auto e = std::make_unique<Entry>();
      dnnl::primitive_attr attr = user_scratchpad();
      if (w.act != Activation::NONE) {
        dnnl::post_ops po;
        onednn_version::append_eltwise(po, eltwise_of(w.act));
        attr.set_post_ops(po);
      }
      const dnnl::convolution_forward::primitive_desc pd = onednn_version::convolution(
          w.src_desc, w.weights_desc, w.bias_desc, w.dst_desc, w.stride, attr, cpu_engine());
      e->kind = Kind::CONV;
      e->threads = threads;
      e->conv = &w;
      e->prim = dnnl::convolution_forward(pd);
      e->add_arg(DNNL_ARG_SRC, w.src_desc);
      e->add_arg(DNNL_ARG_BIAS, w.bias_desc);
      e->add_arg(DNNL_ARG_DST, w.dst_desc);
      found = &add_entry(std::move(e), pd);
    } catch (const dnnl::error& e) {
      fail("run a convolution", e);
    }
  }
  Entry& e = *found;
  // Exactly full when a scratchpad is in use: source, bias, destination, weights and scratchpad. A
  // further argument needs a larger array.
  dnnl_exec_arg_t list[5];
  int n = 0;
  for (auto& [id, mem] : e.args) {
    const void* ptr = id == DNNL_ARG_SRC    ? static_cast<const void*>(src)
                      : id == DNNL_ARG_BIAS ? static_cast<const void*>(w.bias.data())
                                            : static_cast<const void*>(dst);
    check(dnnl_memory_set_data_handle(mem.get(), const_cast<void*>(ptr)), "set a buffer");
    list[n++] = {id, mem.get()};
  }
  // The weights come with the memory object made in pack_conv(), so their handle is not set again
  // here.
  list[n++] = {DNNL_ARG_WEIGHTS, w.weights.get()};
  if (scratch_memory_) list[n++] = {DNNL_ARG_SCRATCHPAD, scratch_memory_.get()};
  check(dnnl_primitive_execute(e.prim.get(), stream_.get(), n, list), "execute a convolution");
}

}  // namespace tarnwick::speech::primitives
