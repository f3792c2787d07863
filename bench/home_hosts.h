// The service's host names that the home bench's fake service answers for and that its home
// child sends to it.
#pragma once

#include <string>
#include <vector>

#include "vesk/deployment.h"

namespace vesk::bench {

inline std::vector<std::string> homeServiceHosts() {
  return {
      std::string(vesk::deployment::kApiHost),      std::string(vesk::deployment::kFrontAHost),
      std::string(vesk::deployment::kFrontBHost),   std::string(vesk::deployment::kFrontAOrigin),
      std::string(vesk::deployment::kFrontBOrigin), std::string(vesk::deployment::kDownloadHost)};
}

}  // namespace vesk::bench
