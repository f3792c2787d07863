// The secure credential store's place among the platform services. The keyring store
// itself (core/platform/secure_store) is reached through here once it is attached.
#pragma once

#include "app_export.h"
#include "core/platform/services/platform_service.h"

#include <string_view>

namespace Gtk {
class Widget;
}

namespace vesk::services {

class CredentialStore : public PlatformService {
 public:
  static constexpr std::string_view kName = "secure_store";
  VESK_APP_EXPORT static void registerWith(Gtk::Widget& view);

  CredentialStore() = default;
  std::string_view name() const override { return kName; }
};

}  // namespace vesk::services
