// The JSON views the API answers with: of a job and of a clip, the members their record's list
// shows (app/models/record_members.h), in its order, which is the order the front end documents;
// enumerations show their text values, date-times their ISO form (to_iso), an unset optional
// member null. A job's source_path and a clip's date-times and revision are never shown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/models/job.h"
#include "app/utils/json_text.h"

namespace tarnwick {

// The views are written as compact JSON text straight from the records, without building JSON
// objects: a job page asks again every second or two for as long as it is open. Numbers are in
// their shortest round-trip form and invalid UTF-8 becomes U+FFFD (app/utils/json_text.h).

// [job, ...]
std::string job_list_text(const std::vector<std::shared_ptr<Job>>& jobs);
// The job followed by "clips": each clip, in the order given (stored order); then the members
// `more` writes, when given (the job page's estimate).
std::string job_with_clips_text(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips,
                                const std::function<void(JsonObjectWriter&)>& more = {});
std::string clip_read_text(const Clip& clip);

}  // namespace tarnwick
