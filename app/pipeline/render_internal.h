// The render's reframing and caption filters, which tests and the render benchmark use on their
// own; not for other modules.
#pragma once

#include <filesystem>
#include <string>

#include "app/models/job.h"

namespace tarnwick::detail {

// The caption filter: `ass_file` and the bundled fonts folder (assets/fonts, when there),
// named relative to `working_dir`, the directory the tool runs in.
std::string caption_filter(const std::filesystem::path& ass_file,
                           const std::filesystem::path& working_dir);

// The reframing filter. FACE_FOLLOW starts the crop's left edge at `x_expression` (empty:
// centred) and, given a `commands` file (crop_x_commands), moves it along the path; that file is
// named relative to `working_dir`, the directory the tool runs in, when one is given.
std::string crop_filter(CropMode crop_mode, const std::string& x_expression = "",
                        const std::filesystem::path& commands = {},
                        const std::filesystem::path& working_dir = {});

}  // namespace tarnwick::detail
