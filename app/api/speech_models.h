// GET /api/speech_models: the Whisper sizes a user can pick for the next uploads, each with
// its download size and whether it is already on this computer, and the server's own choice.
#pragma once

namespace httplib {
class Server;
}

namespace tarnwick {

void register_speech_model_routes(httplib::Server& server);

}  // namespace tarnwick
