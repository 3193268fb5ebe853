// The encoder and decoder against the numpy reference on tiny random-weight models.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dlfcn.h>
#include <execinfo.h>

#include "speech/speech_test_support.h"
#include "speech/whisper.h"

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

// Relative to the largest reference value of the step.
struct Tolerance {
  float logits;
  float attention;
};

// Drives the session through the case's scenario and returns the worst relative error of the
// logits and of the attention scores.
std::pair<float, float> run_scenario(const std::filesystem::path& dir, const std::string& compute,
                                     int threads = 2) {
  const auto c = read_json(dir / "case.json");
  auto model = speech::WhisperModel::load(dir, {.device = "cpu", .compute_type = compute, .threads = 1});
  EXPECT_EQ(model->compute_type(), compute);
  speech::WhisperSession session(model, threads);
  session.encode(read_floats(dir / c["window"].get<std::string>()));
  float worst_logits = 0.0f, worst_attention = 0.0f;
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
      const std::vector<float> expected = read_floats(dir / step["expect"][compute].get<std::string>());
      EXPECT_EQ(r.positions, options.all_positions ? static_cast<int>(tokens.size()) / session.batch() : 1);
      worst_logits = std::max(worst_logits, max_diff(r.logits, expected) / max_abs(expected));
      if (!heads.empty()) {
        const std::vector<float> attention =
            read_floats(dir / step["expect"]["attention_" + compute].get<std::string>());
        worst_attention = std::max(worst_attention, max_diff(r.attention, attention) / max_abs(attention));
      }
    }
  }
  return {worst_logits, worst_attention};
}

}  // namespace

TEST_P(Forward, Float32AgreesWithTheReference) {
  const auto [logits, attention] = run_scenario(case_dir(), "float32");
  EXPECT_LT(logits, 1e-4f);
  EXPECT_LT(attention, 1e-4f);
}

// The reference reproduces the int8 scheme (weights quantised per output row, inputs per row),
// so both sides multiply the same integers. They differ only where an input lands within float
// rounding of a quantisation boundary and the two round it differently: one input then moves
// by one step, max|row| / 127, shifting that product by at most |w| * max|row| / 127, which is
// under 1% of the layer's output scale. Such flips are rare (inputs agree to ~1e-6 relative),
// so a few of them through the network stay well inside 1% of the largest logit.
TEST_P(Forward, Int8AgreesWithTheQuantisedReference) {
  const auto [logits, attention] = run_scenario(case_dir(), "int8");
  EXPECT_LT(logits, 1e-2f);
  EXPECT_LT(attention, 1e-2f);
}

TEST_P(Forward, ThreadCountDoesNotChangeTheResult) {
  const auto [one, a1] = run_scenario(case_dir(), "float32", 1);
  const auto [three, a3] = run_scenario(case_dir(), "float32", 3);
  EXPECT_LT(one, 1e-4f);
  EXPECT_LT(three, 1e-4f);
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
