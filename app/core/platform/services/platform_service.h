// One native service of the app's platform layer, registered on the view that hosts the app.
#pragma once

#include <string_view>

namespace vesk::services {

class PlatformService {
 public:
  PlatformService() = default;
  PlatformService(const PlatformService&) = delete;
  PlatformService& operator=(const PlatformService&) = delete;
  virtual ~PlatformService() = default;

  virtual std::string_view name() const = 0;
};

}  // namespace vesk::services
