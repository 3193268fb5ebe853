#include "app/api/http_util.h"

#include <httplib.h>

#include "app/utils/disk_errors.h"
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
  return disk_problem(e).value_or("Internal Server Error");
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
