// Which caption face the system can draw, one file per platform (fonts_posix.cpp,
// fonts_windows.cpp).
#pragma once

namespace tarnwick::platform {

// Whether captions may name "Arial Black": the system has the face, or the media tools' font
// configuration maps the name to the heavy face in assets/fonts (Linux's assets/fonts.conf).
// Where neither holds, captions name that face ("Roboto Black") instead.
bool arial_black_reachable();

}  // namespace tarnwick::platform
