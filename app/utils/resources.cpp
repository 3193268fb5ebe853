/*
 * Builds asset paths from the bundle directory at each call, without checking existence.
 */
#include "app/utils/resources.h"

#include "app/config.h"

namespace tarnwick {

std::filesystem::path ASSETS_DIR() { return locations().bundle_dir / "assets"; }
std::filesystem::path QUACK_SOUND_PATH() { return ASSETS_DIR() / "quack.mp3"; }

}  // namespace tarnwick
