// The engine's memory from the system (speech/src/platform): the model file's read-only map,
// also under a folder name with spaces and letters beyond ASCII, and zeroed aligned buffers.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/cpus.h"
#include "platform/scratch.h"
#include "speech/whisper.h"

using namespace tarnwick::speech;
using tarnwick::test::utf8;
namespace fs = std::filesystem;

namespace {

// Looks at each byte up to size(), so one stray value anywhere fails; an empty buffer counts as
// zero.
bool all_zero(const platform::Buffer& b) {
  const auto* p = b.as<const uint8_t>();
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(MappedFile, MapsTheWholeFileUnderAnyFolderName) {
  tarnwick::test::ScratchDir dir;
  const fs::path folder = dir.path() / fs::path(u8"Zo\u00eb \u00c5ngstr\u00f6m") / "models dir";
  fs::create_directories(folder);
  // 196,731 bytes, which is not a whole number of pages, so the map has to report the file's size
  // and not a rounded one.
  std::string content(3 * 65536 + 123, '\0');
  // The pattern repeats after 251 bytes, which does not divide a page size, so a page mapped from
  // the wrong offset would show different bytes.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const fs::path file = folder / "model.bin";
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  {
    platform::MappedFile map(file);
    ASSERT_EQ(map.size(), content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), content);
    // Released pages read back the same when touched again.
    map.release(100, 2 * 65536);
    // The range reaches to twice the file's size and must be harmless past the end.
    map.release(0, content.size() * 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), content);
  }
  std::ofstream(folder / "empty.bin", std::ios::binary).flush();
  platform::MappedFile empty(folder / "empty.bin");
  EXPECT_EQ(empty.size(), 0u);
}

TEST(MappedFile, WhatCannotBeMappedIsNamed) {
  tarnwick::test::ScratchDir dir;
  // The second path is the folder itself: it exists, yet it cannot be mapped as a file.
  for (const fs::path& p : {dir.path() / "missing.bin", dir.path()}) {
    try {
      platform::MappedFile map(p);
      ADD_FAILURE() << utf8(p) << " mapped";
    } catch (const ModelError& e) {
      // rfind with position 0 tests for a prefix; the text after the last colon is left open.
      EXPECT_EQ(std::string(e.what()).rfind("cannot open " + utf8(p) + ": ", 0), 0u) << e.what();
    }
  }
}

TEST(Buffer, ZeroedAlignedAndZeroAgainAfterDiscard) {
  // One size is below a page, the other is 4 MiB, so discard() has to give zeros for both.
  for (size_t bytes : {size_t{100}, size_t{4} << 20}) {
    platform::Buffer b(bytes);
    ASSERT_EQ(b.size(), bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
    EXPECT_TRUE(all_zero(b)) << bytes;
    auto* p = b.as<uint8_t>();
    p[0] = 1;
    p[bytes - 1] = 2;
    b.discard();
    EXPECT_TRUE(all_zero(b)) << bytes;
    // The pointer taken before discard() is still used here: the memory stays in place and
    // writable.
    p[bytes / 2] = 3;
    platform::Buffer moved(std::move(b));
    EXPECT_EQ(moved.size(), bytes);
    EXPECT_EQ(moved.as<uint8_t>()[bytes / 2], 3);
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST(UsableCpus, WithinWhatTheMachineHas) {
  const int n = platform::usable_cpus();
  EXPECT_GE(n, 1);
  // hardware_concurrency() may return 0 when the count is unknown, and then there is no upper
  // bound to compare with.
  if (std::thread::hardware_concurrency() > 0) {
    EXPECT_LE(n, static_cast<int>(std::thread::hardware_concurrency()));
  }
}

}  // namespace
