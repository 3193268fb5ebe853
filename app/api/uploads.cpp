#include "app/api/uploads.h"

#include <httplib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "app/api/http_util.h"
#include "app/api/job_choices.h"
#include "app/config.h"
#include "app/platform/file_handle.h"
#include "app/utils/ascii.h"
#include "app/utils/atomic_file.h"
#include "app/utils/json_text.h"
#include "app/utils/tool_arguments.h"
#include "app/utils/utf8.h"
#include "app/worker/job_lifecycle.h"
#include "app/utils/utf8_path.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Phone recordings come as .mov, browser recordings as .webm; ffmpeg reads all four alike.
const std::set<std::string> ALLOWED_EXTENSIONS = {".mp4", ".mkv", ".mov", ".webm"};
constexpr size_t CHUNK_SIZE = 1048576;
constexpr size_t MAX_FIELD_BYTES = 256;


// The destination file of one upload: written in CHUNK_SIZE pieces under its partial name
// (a run that ends mid-upload leaves only a partial file, which the next start removes), and
// given its final name by publish(). Removed on destruction unless kept. Not PartialFile: that
// one syncs before renaming, which for gigabytes would hold the answer for seconds, and here
// the final file must go too when storing the job fails.
class UploadFile {
 public:
  explicit UploadFile(fs::path final_path)
      : final_(std::move(final_path)), path_(partial_path_for(final_)) {
    std::error_code ec;
    file_ = platform::create_for_writing(path_, ec);
    if (ec) throw std::system_error(ec, "cannot create " + path_.string());
    buffer_.reserve(CHUNK_SIZE);
  }
  ~UploadFile() {
    (void)file_.close();
    std::error_code ignored;
    if (!kept_) fs::remove(path_, ignored);
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Appends bytes; returns false once the upload exceeds `limit` (nothing past it is written).
  bool append(const char* data, size_t n, double limit) {
    received_ += n;
    // The running total is checked per chunk; checking as bytes arrive gives the same answer
    // for every chunk and stops reading an oversized upload at once.
    if (static_cast<double>(received_) > limit) return false;
    while (n > 0) {
      const size_t take = std::min(n, CHUNK_SIZE - buffer_.size());
      buffer_.append(data, take);
      data += take;
      n -= take;
      if (buffer_.size() == CHUNK_SIZE) flush();
    }
    return true;
  }

  // Writes what is left, closes the file and gives it its final name (which it then keeps
  // only if keep() is called).
  void publish() {
    flush();
    if (const std::error_code ec = file_.close()) throw std::system_error(ec, "cannot write " + final_.string());
    std::error_code ec;
    fs::rename(path_, final_, ec);
    if (ec) throw std::system_error(ec, "cannot write " + final_.string());
    path_ = final_;
  }

  void keep() { kept_ = true; }

 private:
  void flush() {
    if (const std::error_code ec = file_.write_all(buffer_.data(), buffer_.size()))
      throw std::system_error(ec, "cannot write " + final_.string());
    buffer_.clear();
  }

  fs::path final_;
  fs::path path_;  // where the bytes are now: the partial name, then the final one
  platform::FileHandle file_;
  bool kept_ = false;
  size_t received_ = 0;
  std::string buffer_;
};

// Takes a multipart upload part by part as the transport reads it: the first part named "file"
// streams into an UploadFile (refused at once for a wrong extension or past `limit` bytes), and
// the creator's choices among the other parts are kept as short texts (a longer value is
// refused by its check anyway). Only the choices' names are kept, however many other parts come
// first, so none of them is lost. A second file part is ignored.
class UploadReceiver {
 public:
  enum class Outcome { NO_FILE, BAD_TYPE, TOO_LARGE, STORED };

  explicit UploadReceiver(double limit) : limit_(limit) {}

  // The transport's part callback: false stops reading the body.
  bool begin_part(const httplib::MultipartFormData& part) {
    in_file_part_ = false;
    field_ = nullptr;
    if (part.name != "file") {
      if (part.filename.empty() && is_choice_field(part.name)) {
        field_ = &fields[part.name];
        field_->clear();
      }
      return true;
    }
    if (outcome != Outcome::NO_FILE) return true;
    // Browsers send the name in the page's encoding, other clients whatever bytes they like;
    // the store keeps UTF-8, which other readers of the database rely on.
    filename = valid_utf8(part.filename);
    extension = upload_extension(filename);
    if (!ALLOWED_EXTENSIONS.count(extension)) {
      outcome = Outcome::BAD_TYPE;
      return false;
    }
    job_id = new_id();
    destination = fs::absolute(settings.upload_dir / (job_id + extension));
    file = std::make_unique<UploadFile>(destination);
    outcome = Outcome::STORED;
    in_file_part_ = true;
    return true;
  }

  // The transport's content callback for the current part: false stops reading the body.
  bool take(const char* data, size_t n) {
    if (field_) {
      const size_t room = MAX_FIELD_BYTES + 1 - std::min(field_->size(), MAX_FIELD_BYTES + 1);
      field_->append(data, std::min(n, room));
      return true;
    }
    if (!in_file_part_) return true;
    assert(file != nullptr);  // begin_part opens the file before it marks the file part
    if (!file->append(data, n, limit_)) {
      outcome = Outcome::TOO_LARGE;
      return false;
    }
    return true;
  }

  Outcome outcome = Outcome::NO_FILE;
  std::string filename, extension, job_id;
  fs::path destination;
  std::unique_ptr<UploadFile> file;  // set while STORED; reset() deletes what was written
  std::map<std::string, std::string> fields;

 private:
  double limit_;
  bool in_file_part_ = false;
  std::string* field_ = nullptr;  // the choice the current part fills, if any
};

void _post_upload(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) {
    throw HttpError(422, "Field required: a multipart form with a file part named 'file'");
  }
  UploadReceiver upload(settings.max_upload_size_gb * 1073741824.0);
  const bool complete =
      reader([&](const httplib::MultipartFormData& part) { return upload.begin_part(part); },
             [&](const char* data, size_t n) { return upload.take(data, n); });

  using Outcome = UploadReceiver::Outcome;
  switch (upload.outcome) {
    case Outcome::BAD_TYPE:
      throw HttpError(400, "Unsupported file type '" + upload.extension +
                               "'. Use .mp4, .mkv, .mov or .webm");
    case Outcome::TOO_LARGE:
      upload.file.reset();  // closes and deletes the partial file
      throw HttpError(413, too_large_text(req.get_header_value<std::uint64_t>("Content-Length"),
                                          settings.max_upload_size_gb));
    case Outcome::NO_FILE:
      throw HttpError(422, complete ? "Field required: a file part named 'file'"
                                    : "The upload could not be read");
    case Outcome::STORED:
      break;
  }
  if (!complete) {
    // The client went away or sent a broken form: keep nothing.
    upload.file.reset();
    throw HttpError(400, "The upload was interrupted");
  }
  JobChoices choices;
  try {
    choices = upload_choices_from_fields(upload.fields);
  } catch (const HttpError&) {
    upload.file.reset();  // a refused choice stores nothing
    throw;
  }
  upload.file->publish();

  auto job = std::make_shared<Job>();
  job->id = upload.job_id;
  job->filename = upload.filename;
  job->source_path = path_utf8(upload.destination);
  apply_choices(choices, *job);
  const bool queued = create_job(job);
  upload.file->keep();
  send_json(res, 200, {{"job_id", upload.job_id}, {"queued", queued}});
}

}  // namespace

std::string max_upload_size_text(double gigabytes) { return shortest_number_text(gigabytes); }

std::string too_large_text(std::uint64_t request_bytes, double limit_gb) {
  std::string text = "File exceeds max upload size of " + max_upload_size_text(limit_gb) +
                     "GB (the max_upload_size_gb setting)";
  // The request's length is the file's give or take the form around it: close enough to say
  // how far over the limit it is.
  if (request_bytes == 0) return text;
  const double gb = static_cast<double>(request_bytes) / 1073741824.0;
  const double mb = static_cast<double>(request_bytes) / 1048576.0;
  return text + ": this file is " +
         (gb >= 1 ? format_fixed(gb, 1) + " GB" : format_fixed(std::max(mb, 0.1), 1) + " MB");
}

std::string upload_extension(const std::string& filename) {
  // The last path component, whichever separator the client's system uses.
  const auto slash = filename.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return ascii_lower(std::string_view(name).substr(dot));
}

void register_upload_routes(httplib::Server& server) { server.Post("/api/uploads", _post_upload); }

}  // namespace tarnwick
