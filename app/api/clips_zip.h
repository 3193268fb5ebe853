// GET /api/jobs/{job_id}/clips.zip: every clip of the job that has a rendered file, in one
// archive named by title; GET /api/clips/{clip_id}/download: one clip's file, named as in the
// archive (the name the page's download gives it).
#pragma once

#include <set>
#include <string>

namespace httplib {
class Server;
}

namespace tarnwick {

void register_clips_zip_route(httplib::Server& server);

// The archive's name for a clip's title: safe on Windows, macOS and Linux, at most 80
// characters before the extension, unique within `taken` (case-insensitively). `suffix` is
// added before ".mp4" (for example " (older)").
std::string zip_entry_name(const std::string& title, std::set<std::string>& taken,
                           const std::string& suffix = "");

}  // namespace tarnwick
