// The encoder and decoder against the numpy reference on tiny random-weight models.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <new>

#include <dlfcn.h>
#include <execinfo.h>

#include "speech/speech_test_support.h"
#include "speech/whisper.h"
#include "primitives/onednn.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;

// ---- allocation counting, for the no-allocation-per-step check --------------------------------
//
// oneDNN builds a small argument map inside every primitive execution; that is the library's
// bookkeeping, not a buffer, and no caller can avoid it. Everything else is counted.

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

bool called_from_onednn() {
  void* frames[4];
  const int n = backtrace(frames, 4);
  for (int i = 1; i < n; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "libdnnl")) return true;
  }
  return false;
}

thread_local bool inside_hook = false;

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed) && !inside_hook) {
    inside_hook = true;
    if (!called_from_onednn()) allocations.fetch_add(1, std::memory_order_relaxed);
    inside_hook = false;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct ModelCase {
  const char* name;
  std::vector<std::string> options;
};

// Several layer and head counts, every stored weight type, old and new binary versions,
// tied and untied projections, an extra alias, each vocabulary file form.
const ModelCase MODEL_CASES[] = {
    {"float16_v6", {"--weights", "float16", "--layers", "2", "--heads", "4"}},
    {"float32_v5_untied",
     {"--weights", "float32", "--layers", "1", "--decoder-layers", "3", "--heads", "2", "--d-model", "32",
      "--ffn", "96", "--version", "5", "--untied", "--vocabulary", "txt", "--audio-ctx", "32"}},
    {"int8_bfloat16_alias",
     {"--weights", "int8", "--others", "bfloat16", "--layers", "3", "--heads", "1", "--d-model", "48",
      "--extra-alias", "--vocabulary", "txt-crlf"}},
    {"int16_v2_untied",
     {"--weights", "int16", "--layers", "2", "--heads", "8", "--version", "2", "--untied", "--audio-ctx", "17"}},
    {"float32_v3_128mels", {"--weights", "float32", "--version", "3", "--n-mels", "128", "--heads", "2"}},
    // The shapes of the downloadable models beyond the classic sizes: large-v3-turbo (128 mel
    // bands, a deep encoder over a 4-layer decoder) and the distilled ones (the encoder kept,
    // the decoder cut to 2 layers).
    {"turbo_shape", {"--weights", "float16", "--n-mels", "128", "--layers", "6", "--decoder-layers", "4"}},
    {"distil_shape", {"--weights", "float16", "--layers", "5", "--decoder-layers", "2", "--heads", "2"}},
};

class Forward : public ::testing::TestWithParam<ModelCase> {
 protected:
  static void SetUpTestSuite() { dir_ = new test::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  std::filesystem::path case_dir() {
    const std::filesystem::path d = dir_->path() / GetParam().name;
    if (!std::filesystem::exists(d / "case.json")) {
      std::vector<std::string> args = {"forward", d.string()};
      args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
      make_case(args);
    }
    return d;
  }

  static test::TempDir* dir_;
};

test::TempDir* Forward::dir_ = nullptr;

// Errors relative to the largest reference value of each step, over every value of the run.
struct Errors {
  std::vector<float> logits, attention;

  static float max(const std::vector<float>& e) { return e.empty() ? 0.0f : *std::max_element(e.begin(), e.end()); }
  static float median(std::vector<float> e) {
    if (e.empty()) return 0.0f;
    std::nth_element(e.begin(), e.begin() + e.size() / 2, e.end());
    return e[e.size() / 2];
  }
};

void add_errors(std::span<const float> got, const std::vector<float>& expected, std::vector<float>& into) {
  EXPECT_EQ(got.size(), expected.size());
  const float scale = max_abs(expected);
  for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
    into.push_back(std::fabs(got[i] - expected[i]) / scale);
}

// Drives the session through the case's scenario, comparing every step with the reference.
Errors run_scenario(const std::filesystem::path& dir, const std::string& compute, int threads = 2) {
  const auto c = read_json(dir / "case.json");
  auto model = speech::WhisperModel::load(dir, {.device = "cpu", .compute_type = compute, .threads = 1});
  const std::string kind = compute == "float32" ? "float32" : "int8";  // the reference's scheme
  EXPECT_EQ(model->compute_type(), kind);
  speech::WhisperSession session(model, threads);
  session.encode(read_floats(dir / c["window"].get<std::string>()));
  Errors errors;
  for (const auto& step : c["steps"]) {
    const std::string op = step["op"];
    if (op == "start") {
      session.start(step["batch"]);
    } else if (op == "reorder") {
      const std::vector<int> parents = step["parents"];
      session.reorder(parents);
    } else {
      const std::vector<int32_t> tokens = step["tokens"];
      std::vector<std::pair<int, int>> heads;
      for (const auto& h : step["heads"]) heads.emplace_back(h[0], h[1]);
      speech::StepOptions options;
      options.all_positions = step["all_positions"];
      options.attention_heads = heads;
      const speech::StepResult r = session.step(tokens, options);
      EXPECT_EQ(r.positions, options.all_positions ? static_cast<int>(tokens.size()) / session.batch() : 1);
      add_errors(r.logits, read_floats(dir / step["expect"][kind].get<std::string>()), errors.logits);
      if (!heads.empty())
        add_errors(r.attention, read_floats(dir / step["expect"]["attention_" + kind].get<std::string>()),
                   errors.attention);
    }
  }
  return errors;
}

}  // namespace

TEST_P(Forward, Float32AgreesWithTheReference) {
  const Errors e = run_scenario(case_dir(), "float32");
  EXPECT_LT(Errors::max(e.logits), 1e-4f);
  EXPECT_LT(Errors::max(e.attention), 1e-4f);
}

// The reference reproduces the int8 scheme (weights quantised per output row, inputs per row,
// half-precision attention keys and values), so both sides multiply the same integers and
// agree to float rounding, except where an input lands within rounding of a quantisation
// boundary and the two sides round it differently (the reference works in float64; numpy's
// own results even vary with the matrix size). Such a flip moves one input of a dense layer
// by one step, max|row| / 127: about 0.3% of that layer's output for these 64-wide models,
// which the following layers carry to the logits of that token and of the tokens attending
// to it. With tens of thousands of quantised inputs a case meets a few flips, so: the largest
// error within 3% of the largest logit (a handful of flips), and the median within 0.5% (a
// flaw in the scheme itself, such as truncating instead of rounding or one scale per tensor,
// moves the bulk of the logits, not a few).
TEST_P(Forward, Int8AgreesWithTheQuantisedReference) {
  const Errors e = run_scenario(case_dir(), "int8_float32");
  EXPECT_LT(Errors::max(e.logits), 3e-2f);
  EXPECT_LT(Errors::median(e.logits), 5e-3f);
  EXPECT_LT(Errors::max(e.attention), 3e-2f);
  EXPECT_LT(Errors::median(e.attention), 5e-3f);
}

// Where the processor has bfloat16 in hardware, plain int8 also rounds the encoder's attention
// factors to bfloat16 (8 significant bits): each score moves by up to about 0.4 % of its terms,
// which adds to the flips above but leaves the bulk of the values where they were.
TEST_P(Forward, Int8WithBfloat16AttentionStaysCloseToTheReference) {
  if (!tarnwick::speech::primitives::bfloat16_native())
    GTEST_SKIP() << "no bfloat16 in hardware: plain int8 is the exact scheme above";
  const Errors e = run_scenario(case_dir(), "int8");
  // bfloat16 keeps 8 bits of each factor, and every encoder layer adds its rounding to what the
  // cross-attention sees: the bounds grow with the depth beyond three layers.
  int layers = 2;
  const auto& o = GetParam().options;
  for (size_t i = 0; i + 1 < o.size(); ++i)
    if (o[i] == "--layers") layers = std::stoi(o[i + 1]);
  const float depth = std::max(1.0f, static_cast<float>(layers) / 3.0f);
  EXPECT_LT(Errors::max(e.logits), 6e-2f * depth);
  EXPECT_LT(Errors::median(e.logits), 5e-3f * depth);
  EXPECT_LT(Errors::max(e.attention), 6e-2f * depth);
  EXPECT_LT(Errors::median(e.attention), 5e-3f * depth);
}

TEST_P(Forward, ThreadCountDoesNotChangeTheResult) {
  EXPECT_LT(Errors::max(run_scenario(case_dir(), "float32", 1).logits), 1e-4f);
  EXPECT_LT(Errors::max(run_scenario(case_dir(), "float32", 3).logits), 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Models, Forward, ::testing::ValuesIn(MODEL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecoderSteps, AllocateNothingOnceBuffersHaveGrown) {
  test::TempDir dir;
  make_case({"model", dir.path().string(), "--weights", "float16"});
  for (const char* compute : {"int8", "float32"}) {
    SCOPED_TRACE(compute);
    auto model = speech::WhisperModel::load(dir.path(), {.device = "cpu", .compute_type = compute});
    const auto& d = model->dims();
    speech::WhisperSession session(model, 2);
    session.encode(std::vector<float>(static_cast<size_t>(d.n_mels) * d.window_frames(), 0.1f));
    const auto& ids = model->vocabulary().ids();
    session.start(1);
    const std::vector<int32_t> prompt = {ids.sot, ids.sot + 1, ids.transcribe};
    session.step(prompt);
    const std::vector<int> beams = {0, 0, 0, 0, 0};
    session.reorder(beams);
    const std::vector<std::pair<int, int>> heads = {{0, 0}};
    speech::StepOptions options;
    options.attention_heads = heads;
    std::vector<int32_t> next = {5, 6, 7, 8, 9};
    session.step(next, options);  // grows buffers to 5 rows
    const std::vector<int> shuffle = {1, 0, 0, 3, 2};
    called_from_onednn();  // backtrace() loads its unwinder on first use
    counting = true;
    for (int i = 0; i < 20; ++i) {
      for (auto& t : next) t = (t + 7) % d.n_vocab;
      session.step(next, options);
      session.reorder(shuffle);
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    allocations = 0;
  }
}

TEST(DecoderSteps, RejectMisuseWithClearErrors) {
  test::TempDir dir;
  make_case({"model", dir.path().string(), "--text-ctx", "8"});
  auto model = speech::WhisperModel::load(dir.path());
  const auto& d = model->dims();
  speech::WhisperSession session(model, 1);
  const std::vector<int32_t> one = {1};
  EXPECT_THROW(session.start(1), std::logic_error);  // nothing encoded yet
  EXPECT_THROW(session.encode(std::vector<float>(10)), std::invalid_argument);
  session.encode(std::vector<float>(static_cast<size_t>(d.n_mels) * d.window_frames(), 0.0f));
  EXPECT_THROW(session.step(one), std::logic_error);  // not started
  EXPECT_THROW(session.start(0), std::invalid_argument);
  session.start(2);
  EXPECT_THROW(session.step(one), std::invalid_argument);  // 1 token for 2 sequences
  const std::vector<int32_t> bad = {1, d.n_vocab};
  EXPECT_THROW(session.step(bad), std::invalid_argument);
  const std::vector<int32_t> two = {1, 2};
  const std::vector<std::pair<int, int>> heads = {{d.n_text_layer, 0}};
  speech::StepOptions options;
  options.attention_heads = heads;
  EXPECT_THROW(session.step(two, options), std::invalid_argument);
  const std::vector<int32_t> nine(18, 3);  // 9 tokens each, 8 positions
  EXPECT_THROW(session.step(nine), std::invalid_argument);
  const std::vector<int> parents = {2};
  EXPECT_THROW(session.reorder(parents), std::invalid_argument);
  EXPECT_THROW(session.reorder({}), std::invalid_argument);
  // A rejected call leaves the session usable.
  const std::vector<int32_t> eight(16, 3);
  EXPECT_EQ(session.step(eight).logits.size(), static_cast<size_t>(2 * d.n_vocab));
  EXPECT_EQ(session.length(), 8);
}

// Going back to a shared prompt and reading one prompt position's logits give what running
// everything afresh gives, in both compute types and across block boundaries (16 positions).
TEST(DecoderSteps, TruncateAndLogitsAtMatchAFreshRun) {
  test::TempDir dir;
  make_case({"model", dir.path().string(), "--weights", "float16"});
  for (const char* compute : {"int8", "float32"}) {
    SCOPED_TRACE(compute);
    auto model = speech::WhisperModel::load(dir.path(), {.device = "cpu", .compute_type = compute});
    const auto& d = model->dims();
    std::vector<float> window(static_cast<size_t>(d.n_mels) * d.window_frames());
    for (size_t i = 0; i < window.size(); ++i) window[i] = std::cos(0.003f * static_cast<float>(i));
    std::vector<int32_t> prompt(18);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<int32_t>(7 * i + 3);
    const std::vector<int32_t> tail = {40, 41};

    speech::WhisperSession fresh(model, 2);
    fresh.encode(window);
    fresh.start(1);
    speech::StepOptions all;
    all.all_positions = true;
    const auto every = fresh.step(prompt, all);
    const std::vector<float> position_5(every.logits.begin() + 5 * d.n_vocab, every.logits.begin() + 6 * d.n_vocab);
    fresh.step(tail);
    const std::vector<int32_t> next = {50};
    const auto f = fresh.step(next);
    const std::vector<float> expected(f.logits.begin(), f.logits.end());

    speech::WhisperSession s(model, 2);
    s.encode(window);
    s.start(1);
    speech::StepOptions at;
    at.logits_at = 5;
    const auto r = s.step(prompt, at);
    ASSERT_EQ(r.logits_at.size(), static_cast<size_t>(d.n_vocab));
    EXPECT_LT(max_diff(std::vector<float>(r.logits_at.begin(), r.logits_at.end()), position_5), 1e-4f);
    // Beams that wander off, then back to the prompt for another try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::vector<int> fork = {0, 0, 0};
      s.reorder(fork);
      const std::vector<int32_t> wander = {9, 10, 11, 12, 13, 14};
      s.step(wander);
      const std::vector<int> keep = {2};
      s.reorder(keep);
      s.truncate(static_cast<int>(prompt.size()));
      EXPECT_EQ(s.length(), static_cast<int>(prompt.size()));
      s.step(tail);
      const auto g = s.step(next);
      EXPECT_LT(max_diff(std::vector<float>(g.logits.begin(), g.logits.end()), expected), 1e-4f);
      s.truncate(static_cast<int>(prompt.size()));
    }
    EXPECT_THROW(s.truncate(99), std::invalid_argument);
    const std::vector<int32_t> two = {1, 2};
    speech::StepOptions bad;
    bad.logits_at = 2;
    EXPECT_THROW(s.step(two, bad), std::invalid_argument);
  }
}
