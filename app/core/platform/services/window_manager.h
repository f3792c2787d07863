// Control of the window that holds the app's view: show, hide, minimise, close
// protection and destroy.
#pragma once

#include "app_export.h"
#include "core/platform/services/platform_service.h"

#include <sigc++/connection.h>
#include <sigc++/trackable.h>

#include <functional>
#include <string_view>

typedef struct _GdkEventAny GdkEventAny;
typedef struct _GdkEventWindowState GdkEventWindowState;

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace vesk::services {

class WindowManager : public PlatformService, public sigc::trackable {
 public:
  static constexpr std::string_view kName = "window_manager";
  VESK_APP_EXPORT static void registerWith(Gtk::Widget& view);

  explicit WindowManager(Gtk::Widget& view);
  ~WindowManager() override;
  std::string_view name() const override { return kName; }

  // Restores a minimised window, shows it and gives it the focus.
  void show();
  void hide();
  void minimize();
  void focus();
  // Ends the window for good; the application ends with its last window.
  void destroy();
  bool isVisible() const;
  bool isMinimized() const;

  // While on, a close request from the desktop leaves the window open and calls the
  // close-request handler instead.
  void setPreventClose(bool on);
  bool isPreventClose() const { return preventClose_; }
  void setCloseRequestHandler(std::function<void()> handler);
  // Called each time the window becomes minimised.
  void setMinimizeHandler(std::function<void()> handler);

 private:
  Gtk::Window* window() const;
  void attach();
  bool onDelete(GdkEventAny* event);
  bool onStateChange(GdkEventWindowState* event);

  Gtk::Widget& view_;
  Gtk::Window* attached_ = nullptr;
  sigc::connection hierarchy_;
  sigc::connection delete_;
  sigc::connection state_;
  bool preventClose_ = false;
  bool minimized_ = false;
  std::function<void()> onCloseRequest_;
  std::function<void()> onMinimize_;
};

}  // namespace vesk::services
