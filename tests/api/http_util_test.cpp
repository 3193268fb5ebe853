/*
 * Checks the helpers that read JSON request bodies and write JSON answers, calling them directly
 * on httplib objects without a server. Failures are expected as HttpError, whose status is what
 * the tests compare.
 */
#include "app/api/http_util.h"

#include <gtest/gtest.h>
#include <httplib.h>

using namespace tarnwick;

namespace {

httplib::Request with_body(const std::string& body) {
  httplib::Request req;
  req.body = body;
  return req;
}

// Returns 0 when `f` does not throw, which the tables use for "accepted". An exception of another
// type passes through and fails the test.
int status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpError& e) {
    return e.status();
  }
  return 0;
}

TEST(JsonBodies, AreCheckedBeforeTheyAreUsed) {
  struct Case {
    std::string body;
    int status;  // 0 = accepted
  };
  const std::vector<Case> cases = {
      {"", 422},          {"not json", 422},        {"[1, 2]", 422},   {"12", 422},
      {"{\"a\": 1", 422}, {"{}", 0},                {"{\"start_time\": 1}", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of([&] { json_object_body(with_body(c.body)); }), c.status) << c.body;
}

TEST(JsonBodies, NumberMembersMustBeNumbers) {
  const auto body = json_object_body(
      with_body(R"({"start_time": 1.5, "end_time": 3, "s": "2", "b": true, "n": null})"));
  EXPECT_EQ(number_member(body, "start_time"), 1.5);
  EXPECT_EQ(number_member(body, "end_time"), 3.0);
  // Nothing is converted: the string "2", true, null and an absent member are refused alike.
  for (const char* name : {"s", "b", "n", "missing"})
    EXPECT_EQ(status_of([&] { number_member(body, name); }), 422) << name;
  try {
    number_member(body, "missing");
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
}

// Each of the two invalid bytes is replaced by its own replacement character, so the answer is
// still valid JSON.
TEST(JsonAnswers, InvalidUtf8IsReplacedNotFatal) {
  httplib::Response res;
  send_json(res, 200, nlohmann::ordered_json{{"filename", std::string("bad\xff\xfe.mp4")}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"filename\":\"bad\xef\xbf\xbd\xef\xbf\xbd.mp4\"}");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  // The same response object is used again, so status and body must be overwritten, not appended
  // to.
  send_detail(res, 404, "Job not found");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"detail\":\"Job not found\"}");
}

}  // namespace
