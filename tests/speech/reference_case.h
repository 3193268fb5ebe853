// The CTranslate2 tiny-model case (tests/speech/data/ct2_tiny): its model directory, the input
// window (regenerated with numpy at test time) and the outputs CTranslate2 4.8.1 gave for it.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "speech/speech_test_support.h"
#include "speech/whisper.h"

namespace tarnwick::test::speech {

namespace ts = tarnwick::speech;

// Ties go to the lowest index, because max_element returns the first of equal maxima. An empty
// span gives 0.
inline int argmax(std::span<const float> v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Raw logits of the prompt <|startoftranscript|> <|en|> <|transcribe|> and of the greedy
// tokens that follow it (rows[0] = CTranslate2's logits0), and the logits at <|startoftranscript|>.
struct ForcedRun {
  std::vector<std::vector<float>> rows;
  std::vector<float> sot_logits;
};

class ReferenceCase {
 public:
  // The instance is built on the first call, so Python runs once per process. If the constructor
  // throws, the next call tries again.
  static const ReferenceCase& get() {
    static ReferenceCase c;
    return c;
  }

  std::filesystem::path dir() const { return std::filesystem::path(TARNWICK_TESTS_DIR) / "speech/data/ct2_tiny"; }
  const std::vector<float>& window() const { return window_; }
  std::vector<float> floats(const std::string& name) const { return read_floats(dir() / name); }
  nlohmann::json json(const std::string& name) const { return read_json(dir() / name); }

  // The lock is held while loading, so threads asking for the same compute type at once share one
  // load. If load throws, the map entry stays null and the next call tries again.
  std::shared_ptr<const ts::WhisperModel> model(const std::string& compute) const {
    std::lock_guard lock(mutex_);
    auto& m = models_[compute];
    if (!m) m = ts::WhisperModel::load(dir(), {.device = "cpu", .compute_type = compute, .threads = 2});
    return m;
  }

  // Feeds CTranslate2's own greedy ids, not the argmax of the session's logits, so a difference at
  // one step does not change the input of the next. `steps` must not exceed the length of that
  // list, which is indexed unchecked after every step.
  ForcedRun forced_run(const std::string& compute, int steps = 4) const {
    ts::WhisperSession session(model(compute), 2);
    session.encode(window_);
    session.start(1);
    ForcedRun out;
    const std::vector<int32_t> prefix = {262, 263};
    const ts::StepOptions all{.all_positions = true};
    const ts::StepResult p = session.step(prefix, all);
    // all_positions gives one row for each of the two prefix tokens, so half the size is the width
    // of a row and the first half belongs to 262.
    const size_t v = p.logits.size() / 2;
    out.sot_logits.assign(p.logits.begin(), p.logits.begin() + static_cast<std::ptrdiff_t>(v));
    const std::vector<int> greedy = json("tokens_" + compute + ".json")["greedy"]["ids"];
    int32_t next = 266;
    for (int s = 0; s < steps; ++s) {
      const ts::StepResult r = session.step(std::span<const int32_t>(&next, 1));
      out.rows.emplace_back(r.logits.begin(), r.logits.end());
      next = greedy[static_cast<size_t>(s)];
    }
    return out;
  }

 private:
  ReferenceCase() {
    TempDir tmp;
    const auto file = tmp.path() / "features.f32";
    const std::string script =
        "import numpy as np\n"
        "f = np.random.default_rng(123).standard_normal((1, 80, 3000)).astype(np.float32) * 0.5\n"
        "f.astype('<f4').tofile('" + file.string() + "')\n";
    // The fixed seed makes the same 1 x 80 x 3000 = 240000 values on each run.
    if (run_command({"/usr/bin/python3", "-c", script}) != 0) throw std::runtime_error("numpy failed");
    window_ = read_floats(file);
  }

  std::vector<float> window_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const ts::WhisperModel>> models_;
};

}  // namespace tarnwick::test::speech
