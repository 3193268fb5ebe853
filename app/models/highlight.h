// One moment chosen by the highlight service.
#pragma once

#include <string>

namespace tarnwick {

struct Highlight {
  double start_time = 0.0;  // absolute seconds
  double end_time = 0.0;
  std::string title;
  std::string reason;
  long long virality_score = 0;
};

}  // namespace tarnwick
