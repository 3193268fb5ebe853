/*
 * Builds a zip archive in one forward pass and hands it piece by piece to a sink callback.
 * zip_size adds up the exact length beforehand, and write_zip refuses what its 32-bit offsets and
 * 16-bit entry count could not hold. Each entry goes out as header, data and descriptor while its
 * directory record gathers in memory; those records and the end record go out last. A running
 * offset ties the two halves together, so it has to advance with the bytes of each entry.
 */
#include "app/utils/zip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tarnwick {

namespace {

constexpr std::uint16_t VERSION_NEEDED = 20;
constexpr std::uint16_t FLAGS = (1u << 3) | (1u << 11);  // data descriptor, UTF-8 names
constexpr size_t LOCAL_HEADER = 30, DESCRIPTOR = 16, CENTRAL_HEADER = 46, END_RECORD = 22;

// Low byte first whatever the host's byte order, as zip requires: 0x04034b50 through _put32
// becomes 50 4B 03 04.
void _put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void _put32(std::string& out, std::uint32_t v) {
  _put16(out, v & 0xFFFF);
  _put16(out, v >> 16);
}

// MS-DOS time and date (two-second steps, years from 1980).
std::pair<std::uint16_t, std::uint16_t> _dos_time(std::int64_t t) {
  using namespace std::chrono;
  // Packs bit fields: 13:45:31 gives 13<<11 | 45<<5 | 15 = 28079, and 2024-03-05 gives 44<<9 |
  // 3<<5 | 5 = 22629.
  const sys_seconds at{seconds{t}};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  const int year = int(ymd.year());
  if (year < 1980) return {0, (1u << 5) | 1u};  // 1980-01-01
  const auto time = static_cast<std::uint16_t>((hms.hours().count() << 11) |
                                               (hms.minutes().count() << 5) | (hms.seconds().count() / 2));
  const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | (unsigned(ymd.month()) << 5) |
                                               unsigned(ymd.day()));
  return {time, date};
}

}  // namespace

// Has to match write_zip byte for byte. The name counts twice, in the local header and in the
// directory: a 5-byte name with 100 bytes of data gives 22 + 30 + 5 + 100 + 16 + 46 + 5 = 224.
std::uint64_t zip_size(const std::vector<ZipEntry>& entries) {
  std::uint64_t total = END_RECORD;
  for (const ZipEntry& e : entries)
    total += LOCAL_HEADER + e.name.size() + e.size + DESCRIPTOR + CENTRAL_HEADER + e.name.size();
  return total;
}

bool write_zip(const std::vector<ZipEntry>& entries,
               const std::function<bool(const char*, size_t)>& sink) {
  // Checked before the sink gets a byte; it also keeps `offset` from wrapping.
  if (zip_size(entries) > ZIP_MAX_SIZE || entries.size() > 0xFFFF)
    throw std::runtime_error("the archive would be larger than 4 GiB");
  std::string central;
  std::uint32_t offset = 0;
  std::string head;
  std::vector<char> buf(256 * 1024);
  const auto emit = [&](const std::string& bytes) {
    offset += static_cast<std::uint32_t>(bytes.size());
    return sink(bytes.data(), bytes.size());
  };
  for (const ZipEntry& e : entries) {
    const auto [time, date] = _dos_time(e.mtime);
    // Taken before the header is emitted, since emit moves `offset` on.
    const std::uint32_t header_at = offset;
    head.clear();
    _put32(head, 0x04034b50);
    _put16(head, VERSION_NEEDED);
    _put16(head, FLAGS);
    _put16(head, 0);  // stored
    _put16(head, time);
    _put16(head, date);
    _put32(head, 0);  // CRC-32 and sizes follow the data
    _put32(head, 0);
    _put32(head, 0);
    _put16(head, static_cast<std::uint32_t>(e.name.size()));
    _put16(head, 0);
    head += e.name;
    if (!emit(head)) return false;

    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t left = e.size;
    std::uint64_t at = 0;
    // Capping each read at `left` keeps a file that has grown to its announced size. A short read
    // just loops again, and an empty entry skips the loop with a CRC of 0.
    while (left > 0) {
      std::error_code ec;
      const size_t n = e.file.read_at(at, buf.data(), std::min<std::uint64_t>(buf.size(), left), ec);
      if (ec) throw std::runtime_error("cannot read " + e.name + ": " + ec.message());
      if (n == 0) throw std::runtime_error("cannot read " + e.name + ": the file got shorter");
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
      at += n;
      left -= static_cast<std::uint64_t>(n);
      offset += static_cast<std::uint32_t>(n);
      if (!sink(buf.data(), static_cast<size_t>(n))) return false;
    }
    const auto size32 = static_cast<std::uint32_t>(e.size);
    head.clear();
    _put32(head, 0x08074b50);
    _put32(head, static_cast<std::uint32_t>(crc));
    _put32(head, size32);
    _put32(head, size32);
    if (!emit(head)) return false;

    _put32(central, 0x02014b50);
    _put16(central, (3u << 8) | VERSION_NEEDED);  // made by: Unix
    _put16(central, VERSION_NEEDED);
    _put16(central, FLAGS);
    _put16(central, 0);
    _put16(central, time);
    _put16(central, date);
    _put32(central, static_cast<std::uint32_t>(crc));
    _put32(central, size32);
    _put32(central, size32);
    _put16(central, static_cast<std::uint32_t>(e.name.size()));
    _put16(central, 0);               // extra
    _put16(central, 0);               // comment
    _put16(central, 0);               // disk
    _put16(central, 0);               // internal attributes
    // The mode sits in the high 16 bits.
    _put32(central, 0100644u << 16);  // external: a regular file, rw-r--r--
    _put32(central, header_at);
    central += e.name;
  }
  const std::uint32_t central_at = offset;
  // Measured before the end record is appended to the same string, which would otherwise be
  // counted as directory.
  const auto dir_size = static_cast<std::uint32_t>(central.size());
  const auto count = static_cast<std::uint32_t>(entries.size());
  _put32(central, 0x06054b50);
  _put16(central, 0);
  _put16(central, 0);
  _put16(central, count);
  _put16(central, count);
  _put32(central, dir_size);
  _put32(central, central_at);
  _put16(central, 0);
  return sink(central.data(), central.size());
}

}  // namespace tarnwick
