#include "app/api/http_util.h"

#include <httplib.h>

#include <cstdio>

#include "app/utils/demangle.h"
#include "app/utils/disk_errors.h"
#include "app/utils/json_text.h"
#include "app/worker/job_lifecycle.h"

namespace tarnwick {

namespace {

void _log_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// Text from a request as it may go into server.log: one line, printable ASCII. Control and
// escape bytes would let a URL rewrite the terminal showing the log or fake whole lines, and
// other bytes need not be UTF-8; both are written as \xNN, as is the quote that ends the
// request in an access line, and a backslash as \\.
std::string log_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  send_json_text(res, status, to_compact_json(body));
}

void send_json_text(httplib::Response& res, int status, std::string json_text) {
  res.status = status;
  res.body = std::move(json_text);
  res.set_header("Content-Type", "application/json");
}

void answer_exception(const httplib::Request& req, httplib::Response& res,
                      std::exception_ptr ep) {
  int status = 500;
  std::string detail = "Internal Server Error";
  try {
    std::rethrow_exception(ep);
  } catch (const HttpError& e) {
    status = e.status();
    detail = e.what();
  } catch (const LifecycleRefusal& e) {
    status = e.kind() == LifecycleRefusal::NOT_FOUND  ? 404
             : e.kind() == LifecycleRefusal::CONFLICT ? 409
                                                      : 422;
    detail = e.what();
  } catch (const std::exception& e) {
    _log_line("Exception in " + log_escape(req.method + " " + req.path) + ": " +
              current_exception_type_name() + ": " + log_escape(e.what()));
    detail = server_error_detail(e);
  } catch (...) {
    _log_line("Exception in " + log_escape(req.method + " " + req.path) + ": " +
              current_exception_type_name());
  }
  const std::string version = res.version;
  res = httplib::Response();
  res.version = version;
  send_detail(res, status, detail);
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
