#include "app/api/clips_zip.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "app/api/http_util.h"
#include "app/config.h"
#include "app/db.h"
#include "app/static_files.h"
#include "app/utils/ascii.h"
#include "app/utils/utf8.h"
#include "app/utils/utf8_path.h"
#include "app/utils/zip_stream.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Marks, in its name, a file that is not the clip's current cut: a re-render is waiting or
// running, or the last one failed.
constexpr const char* OLDER_SUFFIX = " (older)";

// Characters that turn the order of the text around: a name holding them can show "gpj.exe"
// as "exe.jpg" in a file manager.
bool _is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Windows opens a device instead of a file for these names, whatever the extension.
bool _is_device_name(std::string_view base) {
  static constexpr std::array<std::string_view, 4> PLAIN = {"con", "prn", "aux", "nul"};
  std::string lower = ascii_lower(base);
  // "CON.tar" is the device too: only the part before the first dot counts.
  lower = lower.substr(0, lower.find('.'));
  while (!lower.empty() && lower.back() == ' ') lower.pop_back();
  for (std::string_view p : PLAIN)
    if (lower == p) return true;
  if (lower.size() == 4 && (lower.rfind("com", 0) == 0 || lower.rfind("lpt", 0) == 0) &&
      lower[3] >= '0' && lower[3] <= '9')
    return true;
  // COM¹, COM², COM³ (and LPT) are devices as well.
  if (lower.size() == 5 && (lower.rfind("com", 0) == 0 || lower.rfind("lpt", 0) == 0) &&
      static_cast<unsigned char>(lower[3]) == 0xC2) {
    const unsigned char d = static_cast<unsigned char>(lower[4]);
    return d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

// RFC 5987 value characters kept, every other byte as %XX.
std::string _percent_encoded(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Open files of the archive, closed when the download ends.
struct OpenClips {
  std::vector<ZipEntry> entries;
};

void get_clips_zip(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  auto files = std::make_shared<OpenClips>();
  std::string archive_name;
  {
    Session session;
    auto job = session.get_job(id);
    if (!job) throw HttpError(404, "Job not found");
    std::set<std::string> taken;
    for (const auto& clip : session.clips_of_job(id)) {
      // Any clip with a file is in: while a new cut renders (or after it failed) the last good
      // one is still the user's work. Opened now: a re-render renames a new file into place,
      // and the open one stays whole.
      std::error_code ec;
      auto file = platform::open_for_reading(settings.output_dir / (clip->id + ".mp4"), ec);
      const auto info = file ? file.info() : std::nullopt;
      if (!info || !info->regular) continue;
      const bool current = clip->status == ClipStatus::COMPLETED;
      files->entries.push_back(ZipEntry{zip_entry_name(clip->title, taken, current ? "" : OLDER_SUFFIX),
                                        std::move(file), info->size,
                                        static_cast<std::int64_t>(info->modified_ns / 1000000000ULL)});
    }
    archive_name = path_utf8(utf8_path(job->filename).stem());
  }
  if (files->entries.empty()) throw HttpError(404, "This job has no rendered clips yet");
  const std::uint64_t size = zip_size(files->entries);
  if (size > ZIP_MAX_SIZE)
    throw HttpError(413, "The clips together exceed 4 GB; download them one by one");
  std::set<std::string> none;
  std::string download = zip_entry_name(archive_name.empty() ? "clips" : archive_name + " clips", none);
  download.replace(download.size() - 4, 4, ".zip");
  res.set_header("Content-Disposition", "attachment; filename=\"clips.zip\"; filename*=UTF-8''" +
                                            _percent_encoded(download));
  res.set_content_provider(static_cast<size_t>(size), "application/zip",
                           [files](size_t offset, size_t, httplib::DataSink& sink) {
                             // Everything in one call: the archive is written front to back and
                             // cannot resume.
                             if (offset != 0) return false;
                             try {
                               if (!write_zip(files->entries, [&](const char* data, size_t n) {
                                     return sink.write(data, n);
                                   }))
                                 return false;
                             } catch (const std::exception& e) {
                               std::fprintf(stderr, "clips.zip: %s\n", e.what());
                               return false;
                             }
                             return true;
                           });
}

// One clip's file under the name the archive gives it, so the page names no file itself.
void get_clip_download(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1].str();
  std::string title;
  {
    Session session;
    auto clip = session.get_clip(id);
    if (!clip) throw HttpError(404, "Clip not found");
    title = clip->title;
  }
  serve_static(req, res, settings.output_dir, id + ".mp4", StaticMode::FILES_ONLY);
  std::set<std::string> none;
  if (res.status == 200 || res.status == 206)
    res.set_header("Content-Disposition", "attachment; filename=\"clip.mp4\"; filename*=UTF-8''" +
                                              _percent_encoded(zip_entry_name(title, none)));
}

}  // namespace

std::string zip_entry_name(const std::string& title, std::set<std::string>& taken,
                           const std::string& suffix) {
  std::string base;
  const std::string text = valid_utf8(strip_whitespace(title));
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size() && chars < 80; ++chars) {
    const size_t start = pos;
    const char32_t c = utf8_next_code_point(text, pos);
    if (c < 0x20 || c == 0x7f ||
        (c < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) !=
                         std::string_view::npos))
      base += '_';
    else if (_is_bidi_control(c))
      base += '_';
    else
      base.append(text, start, pos - start);
  }
  while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.pop_back();
  while (!base.empty() && base.front() == '.') base.erase(0, 1);
  if (base.empty()) base = "clip";
  if (_is_device_name(base)) base.insert(std::min(base.find('.'), base.size()), "_");
  for (int n = 1;; ++n) {
    const std::string name =
        base + (n == 1 ? "" : " (" + std::to_string(n) + ")") + suffix + ".mp4";
    if (taken.insert(ascii_lower(name)).second) return name;
  }
}

void register_clips_zip_route(httplib::Server& server) {
  server.Get(R"(/api/jobs/([^/]+)/clips\.zip)", get_clips_zip);
  server.Get(R"(/api/clips/([^/]+)/download)", get_clip_download);
}

}  // namespace tarnwick
