// The creator's choices for one video: read from the upload form's optional fields and from a
// job edit's JSON body, checked, and written into the job. Every check names the field.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/job.h"

namespace tarnwick {

inline constexpr long long MAX_CLIPS_LOWEST = 1, MAX_CLIPS_HIGHEST = 20;
inline constexpr double CLIP_SECONDS_LOWEST = 5.0, CLIP_SECONDS_HIGHEST = 180.0;

struct JobChoices {
  std::optional<CropMode> crop_mode;
  std::optional<long long> max_clips;
  std::optional<double> min_seconds;
  std::optional<double> max_seconds;
  std::optional<bool> censor;
  std::optional<CaptionStyle> caption_style;
  std::optional<std::string> whisper_model;
};

// The upload form's text fields by name (other names are ignored; an empty value counts as
// absent). Throws HttpError(422) with a detail that starts with the field's name when a value
// is not allowed: crop_mode blur_pad/center_crop/face_follow, max_clips a whole number 1-20,
// min_seconds and max_seconds numbers 5-180 with min below max (one given alone is compared
// with the server's setting for the other), censor true/false, caption_style
// karaoke/active_word/pop, whisper_model one of the Whisper size names (whisper_sizes()).
JobChoices upload_choices_from_fields(const std::map<std::string, std::string>& fields);

// Whether the upload form's field `name` is one of the choices above (others are ignored).
bool is_choice_field(const std::string& name);

// A job edit's body: an object with crop_mode and/or caption_style as strings and/or censor as
// true/false. Throws HttpError(422) naming the member when a value is not allowed, when none is
// given, or when it names a clip limit (max_clips, min_seconds, max_seconds: the clips exist).
JobChoices edit_choices_from_json(const nlohmann::json& body);

// Sets the job's fields for each choice that is present.
void apply_choices(const JobChoices& choices, Job& job);

}  // namespace tarnwick
