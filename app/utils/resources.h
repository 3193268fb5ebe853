// Where the files shipped beside the program are: the assets folder and what it holds.
#pragma once

#include <filesystem>

namespace tarnwick {

std::filesystem::path ASSETS_DIR();        // <bundle_dir> / "assets"
std::filesystem::path QUACK_SOUND_PATH();  // ASSETS_DIR / "quack.mp3"

}  // namespace tarnwick
