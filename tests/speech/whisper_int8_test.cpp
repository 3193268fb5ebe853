// int8 against float32 on the CTranslate2 tiny model, on whatever instruction set oneDNN was
// allowed (CTest runs this program again under DNNL_MAX_CPU_ISA=AVX2 and AVX512_CORE, the
// processors without VNNI, whose int8 products saturate with full-range weights).
#include <gtest/gtest.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "speech/reference_case.h"

using namespace tarnwick;
using namespace tarnwick::test::speech;

namespace {

// What oneDNN runs on, so that a run meant for an older processor cannot silently test the
// native one.
std::string effective_isa() {
  switch (dnnl::get_effective_cpu_isa()) {
    case dnnl::cpu_isa::avx2: return "AVX2";
    case dnnl::cpu_isa::avx512_core: return "AVX512_CORE";
    case dnnl::cpu_isa::avx512_core_vnni: return "AVX512_CORE_VNNI";
    case dnnl::cpu_isa::avx2_vnni: return "AVX2_VNNI";
    case dnnl::cpu_isa::avx512_core_bf16: return "AVX512_CORE_BF16";
    case dnnl::cpu_isa::avx512_core_amx: return "AVX512_CORE_AMX";
    default: return "other";
  }
}

}  // namespace

TEST(Int8, RunsOnTheRequestedInstructionSet) {
  const char* wanted = std::getenv("DNNL_MAX_CPU_ISA");
  if (wanted == nullptr || *wanted == '\0') GTEST_SKIP() << "native instruction set: " << effective_isa();
  EXPECT_EQ(effective_isa(), wanted);
}

double mean_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

// CTranslate2's own int8 differs from its float32 by up to 0.19 in these logits (std 4); here
// 8-bit weights give 0.19 and the 7-bit weights of processors without VNNI 0.32, while
// saturated products moved logits by up to 3.6. One bound for every instruction set, on the
// largest and the mean difference, and the top choices must agree.
TEST(Int8, StaysCloseToFloat32) {
  const ReferenceCase& c = ReferenceCase::get();
  const ForcedRun f32 = c.forced_run("float32");
  const ForcedRun i8 = c.forced_run("int8");
  ASSERT_EQ(f32.rows.size(), i8.rows.size());
  for (size_t r = 0; r < f32.rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_LT(max_diff(f32.rows[r], i8.rows[r]), 0.4f);
    EXPECT_LT(mean_abs_diff(f32.rows[r], i8.rows[r]), 0.08);
    EXPECT_EQ(argmax(f32.rows[r]), argmax(i8.rows[r]));
  }
  EXPECT_LT(max_diff(f32.sot_logits, i8.sot_logits), 0.4f);
  // And both against CTranslate2's first logits of the same compute type.
  EXPECT_LT(max_diff(f32.rows[0], c.floats("logits0_float32.f32")), 2e-4f);
  EXPECT_LT(max_diff(i8.rows[0], c.floats("logits0_int8.f32")), 0.4f);
}
