/*
 * Reads single clips over HTTP from a running server and checks the JSON that comes back. One test
 * commits a job and its clip through a Session, then compares the whole response body. The other
 * asks for ids without a row and expects the 404 body.
 */
#include "app/api/clips.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/db.h"
#include "support/http_fixture.h"

using namespace tarnwick;
using nlohmann::json;

namespace {

class ClipsApi : public test::LiveServerTest {};

TEST_F(ClipsApi, GetClipShowsItsView) {
  auto job = std::make_shared<Job>();
  job->filename = "talk.mp4";
  auto clip = std::make_shared<Clip>();
  clip->job_id = job->id;
  clip->start_time = 12.25;
  clip->end_time = 47.5;
  clip->title = "The big reveal";
  clip->reason = "laughter and a loud spike";
  clip->virality_score = 91;
  clip->transcript_text = "and then it happened";
  clip->status = ClipStatus::COMPLETED;
  clip->output_path = (dir / "outputs" / (clip->id + ".mp4")).string();
  {
    Session s;
    s.add(job);
    s.add(clip);
    s.commit();
  }
  auto res = client().Get("/api/clips/" + clip->id);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // ordered_json keeps its members in the order written here, and the check compares dumped text.
  // A changed member order or number format in the answer therefore fails the test just as a wrong
  // value does.
  const nlohmann::ordered_json expected = {
      {"id", clip->id},
      {"job_id", job->id},
      {"start_time", 12.25},
      {"end_time", 47.5},
      {"title", "The big reveal"},
      {"reason", "laughter and a loud spike"},
      {"virality_score", 91},
      {"transcript_text", "and then it happened"},
      {"status", "completed"},
      {"output_path", *clip->output_path},  // a file-system path, not a URL
  };
  EXPECT_EQ(res->body, expected.dump());
}

TEST_F(ClipsApi, UnknownClipIsAnswered404) {
  for (const std::string& id : {new_id(), std::string("nope")}) {
    auto res = client().Get("/api/clips/" + id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(json::parse(res->body), json({{"detail", "Clip not found"}}));
  }
}

}  // namespace
