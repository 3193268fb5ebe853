// What every JSON endpoint shares: the error a handler throws, and JSON in and out.
//
// Handlers throw; the one exception boundary, answer_exception, turns HttpError into its status
// with {"detail": <message>} and anything else into a 500 whose text stays in the log.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarnwick {

// A failure the client is told about: `status` and {"detail": what()}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Sets `status` and the compact JSON text of `body` (to_compact_json; Content-Type
// application/json). Text that is not valid UTF-8 (a file name, say) is replaced by U+FFFD
// instead of failing the answer.
void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

// Sets `status` and `json_text`, which the caller has already written as JSON.
void send_json_text(httplib::Response& res, int status, std::string json_text);

// send_json with {"detail": detail}: for the boundaries alone (answer_exception, and the
// application's answers to requests no handler saw); handlers throw HttpError instead.
void send_detail(httplib::Response& res, int status, const std::string& detail);

// The one exception boundary, the server's exception handler: what a handler threw becomes a
// status and {"detail": ...}. HttpError: its status and text; LifecycleRefusal: 404, 409 or 422
// and its text; anything else: 500 with server_error_detail, its type and text logged on
// standard error (which is server.log). Whatever the handler had set on `res` is dropped.
void answer_exception(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep);

// Text from a request as it may go into server.log: one line, printable ASCII.
std::string log_escape(const std::string& text);

// The detail of a 500 answer for a failure no handler described: what the user can do about a
// full or read-only disk (a system error or the store's own words for it), else
// "Internal Server Error" (the failure's text stays in the log).
std::string server_error_detail(const std::exception& e);

// The request body as a JSON object. Throws HttpError(422) when the body is empty, is not JSON
// or is not an object.
nlohmann::json json_object_body(const httplib::Request& req);

// body[name] as a number. Throws HttpError(422) naming the member when it is missing or is
// not a number (true/false and numeric strings are not numbers).
double number_member(const nlohmann::json& body, const std::string& name);

}  // namespace tarnwick
