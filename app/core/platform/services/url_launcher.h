// Opens links in the desktop's default handler (a browser, the Telegram application).
#pragma once

#include "app_export.h"
#include "core/platform/services/platform_service.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Gtk {
class Widget;
}

namespace vesk::services {

class UrlLauncher : public PlatformService {
 public:
  static constexpr std::string_view kName = "url_launcher";
  VESK_APP_EXPORT static void registerWith(Gtk::Widget& view);

  explicit UrlLauncher(Gtk::Widget& view);
  ~UrlLauncher() override;
  std::string_view name() const override { return kName; }

  // Hands `uri` to GIO, never to a shell. `done` gets true once a handler was started,
  // false when the text is no URI or no handler could open it. It runs on the main loop,
  // never inside this call, and not at all once the service is gone.
  void launch(const std::string& uri, std::function<void(bool)> done);

  // The same without a window: no launch context. `done` runs on the main loop, never
  // inside this call. This is the one place the app hands a link to GIO.
  static void launchDefault(const std::string& uri, std::function<void(bool)> done);

 private:
  static void launchWith(const std::string& uri, void* context, std::function<void(bool)> done);

  Gtk::Widget& view_;
  std::shared_ptr<bool> alive_;
};

}  // namespace vesk::services
