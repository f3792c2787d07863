// Lets the user pick one picture file through the desktop's file dialog.
#pragma once

#include "app_export.h"
#include "core/platform/services/platform_service.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Gtk {
class Widget;
}

namespace vesk::services {

class FileChooser : public PlatformService {
 public:
  static constexpr std::string_view kName = "file_chooser";
  VESK_APP_EXPORT static void registerWith(Gtk::Widget& view);

  explicit FileChooser(Gtk::Widget& view);
  ~FileChooser() override;
  std::string_view name() const override { return kName; }

  // Opens a modal dialog over the app's window that offers image files only. `done` gets
  // the chosen file's path, or none when the user cancels. One dialog at a time: a pick
  // while one is open gets none at once. `done` runs on the main loop, not inside this
  // call, and not at all once the service is gone.
  void pickImage(const std::string& title, std::function<void(std::optional<std::string>)> done);
  bool isOpen() const;

 private:
  struct Dialog;
  Gtk::Widget& view_;
  std::shared_ptr<Dialog> dialog_;
  std::shared_ptr<bool> alive_;
};

}  // namespace vesk::services
