#include "core/platform/services/system_tray.h"

#include "core/platform/services/platform_services.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <stdexcept>

namespace vesk::services {
namespace {

// Only the status-notifier item: an XEmbed icon would count as a tray that no host may show.
void switchFallbackOff(AppIndicator* indicator) {
  auto* klass = APP_INDICATOR_GET_CLASS(indicator);
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
}

struct ClickSlot {
  SystemTray* tray;
  std::string key;
};

}  // namespace

void SystemTray::registerWith(Gtk::Widget& view) {
  PlatformServices::of(view).add(std::make_unique<SystemTray>());
}

SystemTray::~SystemTray() {
  if (indicator_) g_object_unref(indicator_);
  if (bus_) g_object_unref(bus_);
}

void SystemTray::setIcon(const std::string& id, const std::string& iconName,
                         const std::string& iconThemePath) {
  if (!indicator_) {
    // The item and its menu find the session bus on their own, asynchronously; connected
    // here first and held while the item lives, they all get the same ready connection.
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      std::string message = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      throw std::runtime_error("no session bus: " + message);
    }
    indicator_ =
        app_indicator_new(id.c_str(), iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    switchFallbackOff(indicator_);
  }
  if (!iconThemePath.empty()) app_indicator_set_icon_theme_path(indicator_, iconThemePath.c_str());
  app_indicator_set_icon_full(indicator_, iconName.c_str(), "Vesk Dovi");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void SystemTray::setMenu(const std::vector<TrayMenuItem>& items) {
  if (!indicator_) return;
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.type == "separator") {
      widget = gtk_separator_menu_item_new();
    } else if (item.type == "checkbox") {
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.key.empty()) {
      // Connected after the check state was set, so only a click reports.
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* slot = static_cast<ClickSlot*>(data);
            if (auto handler = slot->tray->onClick_) handler(slot->key);
          }),
          new ClickSlot{this, item.key},
          [](gpointer data, GClosure*) { delete static_cast<ClickSlot*>(data); }, GConnectFlags(0));
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // The item takes its own reference; the old menu goes with it.
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  g_object_unref(menu);
}

void SystemTray::setClickHandler(std::function<void(const std::string&)> handler) {
  onClick_ = std::move(handler);
}

}  // namespace vesk::services
