// PUT /api/jobs/{job_id}/name {"name": "..."}: the name a job is shown under, so two uploads of
// the same file name can be told apart. Answers the job with its clips, like GET.
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace tarnwick {

void register_job_name_route(httplib::Server& server);

// The name as stored: trimmed, checked. Throws HttpError(422) with a sentence for people.
std::string checked_job_name(const std::string& name);

}  // namespace tarnwick
