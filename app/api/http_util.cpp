#include "app/api/http_util.h"

#include <httplib.h>

#include <cerrno>
#include <system_error>

#include "app/utils/json_compact.h"

namespace tarnwick {

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  send_json_text(res, status, to_compact_json(body));
}

void send_json_text(httplib::Response& res, int status, std::string json_text) {
  res.status = status;
  res.body = std::move(json_text);
  res.set_header("Content-Type", "application/json");
}

std::string server_error_detail(const std::exception& e) {
  const std::string full =
      "Not enough disk space: free some space on the drive that holds Tarnwick's data folder, then "
      "try again.";
  const std::string read_only =
      "Tarnwick cannot write to its data folder (a read-only disk, or no permission to write "
      "there).";
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const int err = sys->code().value();
    if (sys->code().category() == std::generic_category() ||
        sys->code().category() == std::system_category()) {
      if (err == ENOSPC || err == EDQUOT) return full;
      if (err == EROFS || err == EACCES || err == EPERM) return read_only;
    }
  }
  // SQLite's words for the same conditions.
  const std::string what = e.what();
  if (what.find("database or disk is full") != std::string::npos) return full;
  if (what.find("readonly database") != std::string::npos) return read_only;
  return "Internal Server Error";
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, status, nlohmann::ordered_json{{"detail", detail}});
}

nlohmann::json json_object_body(const httplib::Request& req) {
  if (req.body.empty()) throw HttpError(422, "Request body is missing: a JSON object is expected");
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) throw HttpError(422, "Request body is not valid JSON");
  if (!body.is_object()) throw HttpError(422, "Request body must be a JSON object");
  return body;
}

double number_member(const nlohmann::json& body, const std::string& name) {
  auto it = body.find(name);
  if (it == body.end()) throw HttpError(422, "Field '" + name + "' is required");
  if (!it->is_number()) throw HttpError(422, "Field '" + name + "' must be a number");
  return it->get<double>();
}

}  // namespace tarnwick
