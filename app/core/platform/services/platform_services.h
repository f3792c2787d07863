// The platform services registered on one view, in the order of their registration.
#pragma once

#include "core/platform/services/platform_service.h"

#include <memory>
#include <string_view>
#include <vector>

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace vesk::services {

class PlatformServices {
 public:
  // The registry of `view`, made on first use; it is freed with the view.
  static PlatformServices& of(Gtk::Widget& view);
  // The registry of `view`, or nullptr when nothing was registered on it.
  static PlatformServices* find(Gtk::Widget& view);
  // The top-level window that holds `view`, or nullptr while it is in none.
  static Gtk::Window* windowOf(Gtk::Widget& view);

  PlatformServices() = default;
  PlatformServices(const PlatformServices&) = delete;
  PlatformServices& operator=(const PlatformServices&) = delete;
  ~PlatformServices();

  // A second service with the same name replaces nothing: the first one stays.
  void add(std::unique_ptr<PlatformService> service);

  template <class T>
  T* get() const {
    for (const auto& service : services_) {
      if (auto* typed = dynamic_cast<T*>(service.get())) return typed;
    }
    return nullptr;
  }

  std::vector<std::string_view> names() const;

 private:
  std::vector<std::unique_ptr<PlatformService>> services_;
};

}  // namespace vesk::services
