// Renaming a job through the real server on loopback.
#include "app/api/job_name.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/db.h"
#include "support/http_fixture.h"

using namespace tarnwick;
using nlohmann::json;

namespace {

// Each test starts from one stored job named "talk.mp4", saved straight through a Session rather
// than by an upload, so that only the rename goes over HTTP. put() takes the body as raw text,
// which lets a test send a body with a wrong type or with no name at all.
class JobName : public test::LiveServerTest {
 protected:
  std::string job_id;
  void SetUp() override {
    auto job = std::make_shared<Job>();
    job->filename = "talk.mp4";
    job_id = job->id;
    Session s;
    s.add(job);
    s.commit();
  }
  httplib::Result put(const std::string& body) {
    return client().Put(("/api/jobs/" + job_id + "/name").c_str(), body, "application/json");
  }
};

TEST_F(JobName, IsStoredTrimmedAndShownEverywhere) {
  // The dash is written as its three UTF-8 bytes, E2 80 94, and must come back unchanged. Only the
  // two leading spaces and the one trailing space go; those between the words stay.
  const auto r = put(json{{"name", "  Tuesday's talk \xE2\x80\x94 take 2 "}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["filename"], "Tuesday's talk \xE2\x80\x94 take 2");
  EXPECT_EQ(json::parse(client().Get(("/api/jobs/" + job_id).c_str())->body)["filename"],
            "Tuesday's talk \xE2\x80\x94 take 2");
  EXPECT_EQ(json::parse(client().Get("/api/jobs")->body)[0]["filename"],
            "Tuesday's talk \xE2\x80\x94 take 2");
}

TEST_F(JobName, RefusalsSayWhatIsWrongAndChangeNothing) {
  const struct {
    // Built with dump(), so line breaks and NUL travel as JSON escapes in a well-formed body and
    // it is the name rule that refuses them, not the parser. The explicit length 8 keeps the text
    // after the NUL.
    std::string body;
    std::string detail;
  } cases[] = {
      {json{{"name", "   "}}.dump(), "Give the video a name"},
      {json{{"name", "two\nlines"}}.dump(), "A name cannot hold line breaks or other control characters"},
      {json{{"name", std::string("nul\0here", 8)}}.dump(), "A name cannot hold line breaks or other control characters"},
      {json{{"name", std::string(201, 'x')}}.dump(), "A name can be at most 200 characters long"},
      {json{{"name", 7}}.dump(), "Field 'name' must be a string"},
      {"{}", "Field 'name' must be a string"},
  };
  for (const auto& c : cases) {
    const auto r = put(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << c.body;
    EXPECT_EQ(json::parse(r->body)["detail"], c.detail) << c.body;
  }
  // This has to be read before the last request, which succeeds and changes the name. That request
  // marks the inclusive end of the range: 200 characters pass where 201 were refused above.
  EXPECT_EQ(Session().get_job(job_id)->filename, "talk.mp4");
  EXPECT_EQ(put(json{{"name", std::string(200, 'x')}}.dump())->status, 200);
}

TEST_F(JobName, OfAnUnknownJobIsNotFound) {
  const auto r = client().Put("/api/jobs/no-such-job/name", json{{"name", "x"}}.dump(),
                              "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

}  // namespace
