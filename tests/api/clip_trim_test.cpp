// PATCH /api/clips/{id}: the trim edit, through a real server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/db.h"
#include "support/http_fixture.h"

using namespace tarnwick;

namespace {

class ClipTrimTest : public test::LiveServerTest {
 protected:
  // A clip whose job never got a transcript cache, so a queued re-render leaves it pending.
  std::string add_clip() {
    Session s;
    auto job = std::make_shared<Job>();
    job->filename = "a.mp4";
    job->source_path = "/nowhere/a.mp4";
    auto clip = std::make_shared<Clip>();
    clip->job_id = job->id;
    clip->start_time = 1.0;
    clip->end_time = 5.0;
    clip->title = "Title";
    clip->status = ClipStatus::COMPLETED;
    clip->output_path = "/old/render.mp4";
    s.add(job);
    s.add(clip);
    s.commit();
    return clip->id;
  }
  httplib::Result patch(const std::string& id, const std::string& body) {
    return client().Patch(("/api/clips/" + id).c_str(), body, "application/json");
  }
};

}  // namespace

TEST_F(ClipTrimTest, StoresTheTimesAndSendsTheClipBackToPending) {
  const std::string id = add_clip();
  const auto r = patch(id, R"({"start_time": -2, "end_time": 3.25})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["status"], "pending");
  EXPECT_EQ(body["start_time"], -2.0);
  EXPECT_EQ(body["end_time"], 3.25);
  EXPECT_EQ(body["output_path"], "/old/render.mp4");
  EXPECT_EQ(body["title"], "Title");

  // The queued re-render finds no transcript cache and leaves the clip pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Session s;
  const auto clip = s.get_clip(id);
  EXPECT_EQ(clip->status, ClipStatus::PENDING);
  EXPECT_EQ(clip->start_time, -2.0);
}

TEST_F(ClipTrimTest, RefusalsLeaveTheClipUnchanged) {
  const std::string id = add_clip();
  struct Case {
    std::string clip_id;
    std::string body;
    int status;
    std::string detail;  // "" when the wording is the server's own
  };
  const std::vector<Case> cases = {
      {id, R"({"start_time": 2, "end_time": 2})", 400, "end_time must be after start_time"},
      {id, R"({"start_time": 3, "end_time": 2})", 400, "end_time must be after start_time"},
      {"no-such-clip", R"({"start_time": 1, "end_time": 2})", 404, "Clip not found"},
      {"no-such-clip", R"({"start_time": 1})", 422, ""},
      {id, "", 422, ""},
      {id, "not json", 422, ""},
      {id, R"([1, 2])", 422, ""},
      {id, R"({"start_time": "1", "end_time": 2})", 422, ""},
      {id, R"({"start_time": true, "end_time": 2})", 422, ""},
      {id, R"({"start_time": 1, "end_time": null})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = patch(c.clip_id, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    const auto detail = nlohmann::json::parse(r->body).at("detail");
    if (!c.detail.empty()) {
      EXPECT_EQ(detail, c.detail);
    }
  }
  Session s;
  const auto clip = s.get_clip(id);
  EXPECT_EQ(clip->start_time, 1.0);
  EXPECT_EQ(clip->end_time, 5.0);
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED);
}
