#include "app/api/http_util.h"

#include <httplib.h>

namespace tarnwick {

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  "application/json");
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
