/*
 * Attaches a registry of services to a GTK widget as GObject data, so that the view itself owns
 * it. of() creates the registry on first use and find() only looks it up under the same data key.
 */
#include "core/platform/services/platform_services.h"

#include <gtkmm.h>

namespace vesk::services {
namespace {

constexpr char kDataKey[] = "vesk-platform-services";

}  // namespace

PlatformServices& PlatformServices::of(Gtk::Widget& view) {
  if (auto* existing = find(view)) return *existing;
  auto* created = new PlatformServices();
  // The destroy notifier deletes the registry when the view is finalised.
  g_object_set_data_full(G_OBJECT(view.gobj()), kDataKey, created,
                         [](gpointer data) { delete static_cast<PlatformServices*>(data); });
  return *created;
}

PlatformServices* PlatformServices::find(Gtk::Widget& view) {
  return static_cast<PlatformServices*>(g_object_get_data(G_OBJECT(view.gobj()), kDataKey));
}

Gtk::Window* PlatformServices::windowOf(Gtk::Widget& view) {
  auto* top = view.get_toplevel();
  // For a widget outside a window, get_toplevel returns its topmost ancestor or the widget itself,
  // hence the second test.
  if (top == nullptr || !top->get_is_toplevel()) return nullptr;
  return dynamic_cast<Gtk::Window*>(top);
}

PlatformServices::~PlatformServices() {
  // Last registered first, so a service may rely on those registered before it.
  while (!services_.empty()) services_.pop_back();
}

void PlatformServices::add(std::unique_ptr<PlatformService> service) {
  if (!service) return;
  for (const auto& existing : services_) {
    // The rejected service is destroyed on return.
    if (existing->name() == service->name()) return;
  }
  services_.push_back(std::move(service));
}

std::vector<std::string_view> PlatformServices::names() const {
  std::vector<std::string_view> out;
  out.reserve(services_.size());
  for (const auto& service : services_) out.push_back(service->name());
  return out;
}

}  // namespace vesk::services
