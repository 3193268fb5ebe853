// The Whisper speech engine (CPU). Filled in by the engine's own work; app/ reaches it only
// through app/pipeline/transcription.cpp.
#pragma once
