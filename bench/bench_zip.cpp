// "Download all" of a large job: GET /api/jobs/<id>/clips.zip through the real server on
// loopback, with the throughput and the memory it costs.
//
//   build/bench_zip [gigabytes=2] [clips=8]
//
// Seeds one completed job whose clips are sparse files of that total size in a temporary data
// folder (reading them costs no disk), serves it with LiveServer in this process, downloads the
// archive with a client that throws the bytes away, and prints the time, the rate and the
// process's peak resident memory (VmHWM, reset before the download) against its resident
// memory before: streaming keeps the growth to a few buffers whatever the size.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/config.h"
#include "app/db.h"
#include "support/http_fixture.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const double gigabytes = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int count = argc > 2 ? std::atoi(argv[2]) : 8;
  test::TempDir dir;
  test::LiveServer server(dir.path());

  const auto each = static_cast<off_t>(gigabytes * 1073741824.0 / count);
  auto job = std::make_shared<Job>();
  job->filename = "long talk.mp4";
  job->source_path = (settings.upload_dir / (job->id + ".mp4")).string();
  job->status = JobStatus::COMPLETED;
  Session s;
  s.add(job);
  for (int i = 0; i < count; ++i) {
    auto clip = std::make_shared<Clip>();
    clip->job_id = job->id;
    clip->title = "Moment " + std::to_string(i + 1);
    clip->status = ClipStatus::COMPLETED;
    const fs::path file = settings.output_dir / (clip->id + ".mp4");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, each) != 0) {
      std::perror("cannot make a clip file");
      return 1;
    }
    ::close(fd);
    clip->output_path = file.string();
    s.add(clip);
  }
  s.commit();

  const long rss_before = test::status_kb("VmRSS");
  test::reset_peak();
  auto client = server.client();
  client.set_read_timeout(std::chrono::seconds(600));
  unsigned long long received = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto res =
      client.Get(("/api/jobs/" + job->id + "/clips.zip").c_str(), [&](const char*, size_t n) {
        received += n;
        return true;
      });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!res || res->status != 200) {
    std::fprintf(stderr, "download failed: %s\n",
                 res ? std::to_string(res->status).c_str() : "no answer");
    return 1;
  }
  const long peak = test::status_kb("VmHWM");
  std::printf("archive: %.2f GB in %d clips, %.1f s, %.0f MB/s\n", received / 1073741824.0, count,
              seconds, received / 1048576.0 / seconds);
  std::printf("resident memory: %.1f MB before, peak %.1f MB during (growth %.1f MB)\n",
              rss_before / 1024.0, peak / 1024.0, (peak - rss_before) / 1024.0);
  return 0;
}
