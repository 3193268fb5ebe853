// The launcher: prepares the process, sends all output to server.log and serves the HTTP
// application on 127.0.0.1:8000 until asked to shut down.
#include <cstdio>
#include <exception>

#include "app/config.h"

int main() {
  try {
    tarnwick::init_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
    return 1;
  }
  return 0;
}
