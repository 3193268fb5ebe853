// Shared by the speech engine tests: running the Python reference and reading its arrays.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarnwick::test::speech {

// The character byte-level BPE writes for byte b (UTF-8), as a vocabulary file spells it:
// printable bytes stand for themselves, the others for 256 onwards in byte order.
inline std::string byte_char(unsigned b) {
  const auto printable = [](unsigned x) {
    return (x >= '!' && x <= '~') || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF);
  };
  unsigned cp = b;
  if (!printable(b)) {
    cp = 256;
    for (unsigned x = 0; x < b; ++x)
      if (!printable(x)) ++cp;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

inline std::string make_case_script() { return std::string(TARNWICK_TESTS_DIR) + "/speech/reference/make_case.py"; }

// Runs make_case.py with `args` (the command, then the directory, then options).
inline void make_case(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", make_case_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_command(argv), 0) << "make_case.py failed";
}

inline std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  in.seekg(0, std::ios::end);
  const size_t bytes = static_cast<size_t>(in.tellg());
  in.seekg(0);
  std::vector<float> out(bytes / sizeof(float));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

inline nlohmann::json read_json(const std::filesystem::path& p) { return nlohmann::json::parse(read_file(p)); }

inline float max_abs(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Largest |a - b| over all elements; sizes must agree.
template <typename A, typename B>
float max_diff(const A& a, const B& b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace tarnwick::test::speech
