// The real status-notifier item against a stand-in watcher on a private session bus: it
// registers, the watcher check then finds this process, it registers again when the watcher's
// owner changes, it names the app's icon, which the bundle holds, and the tray's menu reaches
// a host and its clicks come back.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/memory_prefs.h"
#include "core/async/block_on.h"
#include "core/async/completer.h"
#include "core/i18n/app_lang.h"
#include "core/platform/services/system_tray.h"
#include "core/platform/services/window_manager.h"
#include "core/platform/tray_item_check.h"
#include "features/android_auto/desktop_tray.h"
#include "support/fake_watcher.h"
#include "vesk/deployment.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::FakeWatcher;
using test::runUntil;

// The session bus of this process: a private one, started before anything here opened the
// shared session connection (each test runs in a process of its own). It lives as long as the
// process: stopping it earlier would end the process through its session connection. The
// daemon dies with the process.
test::PrivateBusDaemon& sessionBus() {
  static test::PrivateBusDaemon* bus = [] {
    auto* daemon = new test::PrivateBusDaemon();
    if (!daemon->address().empty())
      setenv("DBUS_SESSION_BUS_ADDRESS", daemon->address().c_str(), 1);
    return daemon;
  }();
  return *bus;
}

class TrayItem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
    if (bus_.address().empty()) GTEST_SKIP() << "no private bus could be started";
    AppLangTestAccess::set(AppLang::en);
  }

  void TearDown() override {
    tray_.reset();
    if (client_) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
    // Let the item's last messages go before its watchers do.
    runUntil([] { return !g_main_context_pending(nullptr); });
  }

  void showItem() {
    tray_ = std::make_unique<services::SystemTray>();
    const std::string id(deployment::kAppId);
    tray_->setIcon(id, id, std::string(VESK_TEST_BUNDLE_DIR) + "/assets/icons");
    services::TrayMenuItem quit;
    quit.id = 1;
    quit.type = "normal";
    quit.key = "quit";
    quit.label = "Quit";
    tray_->setMenu({quit});
  }

  bool registered() {
    TrayItemCheckOptions options;
    options.busAddress = bus_.address();
    return blockOn(linuxTrayItemRegistered(getpid(), options));
  }

  // A call as a host makes it, on a connection of its own; null on an error reply.
  GVariant* call(const std::string& name, const std::string& path, const char* iface,
                 const char* method, GVariant* params, const GVariantType* reply) {
    if (!client_) {
      client_ = g_dbus_connection_new_for_address_sync(
          bus_.address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!client_) return nullptr;
      g_dbus_connection_set_exit_on_close(client_, FALSE);
    }
    auto run = [&]() -> Task<GVariant*> {
      Completer<GVariant*> done;
      g_dbus_connection_call(
          client_, name.c_str(), path.c_str(), iface, method, params, reply, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Completer<GVariant*>> slot(static_cast<Completer<GVariant*>*>(data));
            slot->complete(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          },
          new Completer<GVariant*>(done));
      co_return co_await done;
    };
    return blockOn(run());
  }

  GVariant* itemProperty(const std::string& name, const std::string& path, const char* property) {
    GVariant* reply =
        call(name, path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // A text or object path property; "" when absent or of another type.
  std::string itemText(const std::string& name, const std::string& path, const char* property) {
    GVariant* value = itemProperty(name, path, property);
    std::string text;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      text = g_variant_get_string(value, nullptr);
    }
    if (value) g_variant_unref(value);
    return text;
  }
  std::string itemPath(const std::string& name, const std::string& path, const char* property) {
    GVariant* value = itemProperty(name, path, property);
    std::string text;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(value, nullptr);
    }
    if (value) g_variant_unref(value);
    return text;
  }

  test::PrivateBusDaemon& bus_ = sessionBus();
  std::unique_ptr<services::SystemTray> tray_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(TrayItem, RegistersWithTheWatcherAndAgainWhenItsOwnerChanges) {
  FakeWatcher first(bus_.address());
  ASSERT_TRUE(first.start());
  showItem();
  ASSERT_TRUE(runUntil([&] { return first.registrations() >= 1; }));
  EXPECT_TRUE(registered());

  // The panel restarts: the watcher's name goes and comes back on another connection.
  first.stop();
  EXPECT_FALSE(registered());
  FakeWatcher second(bus_.address());
  ASSERT_TRUE(second.start());
  EXPECT_NE(second.uniqueName(), first.uniqueName());
  ASSERT_TRUE(runUntil([&] { return second.registrations() >= 1; }));
  EXPECT_TRUE(registered());
}

TEST_F(TrayItem, WithoutAWatcherThereIsNoHostUntilAPanelStarts) {
  showItem();
  EXPECT_FALSE(registered());
  FakeWatcher late(bus_.address());
  ASSERT_TRUE(late.start());
  ASSERT_TRUE(runUntil([&] { return late.registrations() >= 1; }));
  EXPECT_TRUE(registered());
}

TEST_F(TrayItem, ShowsTheAppIconFromTheBundle) {
  FakeWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.start());
  showItem();
  ASSERT_TRUE(runUntil([&] { return watcher.registrations() >= 1; }));
  ASSERT_EQ(watcher.registered().size(), 1u);
  const std::string item = watcher.registered().front();
  const std::string name = trayItemBusName(item);
  const std::string path = item.substr(name.size());
  ASSERT_FALSE(path.empty());

  const std::string id(deployment::kAppId);
  EXPECT_EQ(itemText(name, path, "IconName"), id);
  const std::string themePath = itemText(name, path, "IconThemePath");
  EXPECT_EQ(std::filesystem::path(themePath),
            std::filesystem::path(VESK_TEST_BUNDLE_DIR) / "assets/icons");
  for (int size : {16, 22, 24, 32, 48}) {
    const auto file = std::filesystem::path(themePath) / "hicolor" /
                      (std::to_string(size) + "x" + std::to_string(size)) / "apps" / (id + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr) << file;
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), size);
    g_object_unref(pixbuf);
  }
}

// One entry of the exported menu as a host reads it.
struct Entry {
  int id = 0;
  std::string label, type, toggleType;
  bool enabled = true;
  int toggleState = -1;
};

std::vector<Entry> entries(GVariant* layout) {
  // (u(ia{sv}av)): the revision, then the root with its children.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<Entry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    if (g_variant_lookup(props, "toggle-type", "&s", &text)) e.toggleType = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    gint32 state = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) e.toggleState = state;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(e);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

TEST_F(TrayItem, TheTraysMenuReachesTheHostAndItsClicksComeBackByKey) {
  FakeWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.start());
  // The app's tray on a real view, with the host check answered here.
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = Gtk::make_managed<Gtk::EventBox>();
  Glib::wrap(GTK_WINDOW(w))->add(*view);
  services::SystemTray::registerWith(*view);
  services::WindowManager::registerWith(*view);
  test::MemoryPrefs prefs;
  auto ports = DesktopTray::appPorts(*view, nullptr);
  ports.prefs = [&prefs]() -> Prefs* { return &prefs; };
  ports.hasTrayHost = []() -> Task<bool> { co_return true; };
  auto tray = std::make_unique<DesktopTray>(std::move(ports));
  blockOn(tray->initialize());
  ASSERT_TRUE(tray->enabled());
  ASSERT_TRUE(runUntil([&] { return watcher.registrations() >= 1; }));
  const std::string item = watcher.registered().front();
  const std::string name = trayItemBusName(item);
  const std::string menuPath = itemPath(name, item.substr(name.size()), "Menu");
  ASSERT_FALSE(menuPath.empty());

  auto layout = [&] {
    GVariant* reply = call(name, menuPath, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                           G_VARIANT_TYPE("(u(ia{sv}av))"));
    std::vector<Entry> out;
    if (reply) {
      out = entries(reply);
      g_variant_unref(reply);
    }
    return out;
  };
  std::vector<Entry> menu;
  ASSERT_TRUE(runUntil([&] {
    menu = layout();
    return menu.size() == 5;
  }));
  EXPECT_EQ(menu[0].label, "Sign in required");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].label, "Minimize to tray");
  EXPECT_EQ(menu[1].toggleType, "checkmark");
  EXPECT_EQ(menu[1].toggleState, 1);
  EXPECT_EQ(menu[2].label, "Open app");
  EXPECT_EQ(menu[3].type, "separator");
  EXPECT_EQ(menu[4].label, "Quit");

  // The host reports a click on the switch: the tray turns it off, stores it and rebuilds.
  GVariant* done =
      call(name, menuPath, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", menu[1].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (done) g_variant_unref(done);
  ASSERT_TRUE(runUntil([&] { return !tray->minimizeToTray(); }));
  EXPECT_EQ(prefs.getBool("dovi_minimize_to_tray"), false);
  ASSERT_TRUE(runUntil([&] {
    menu = layout();
    return menu.size() == 5 && menu[1].toggleState == 0;
  }));

  // A status brings its action, keyed by the status.
  tray->update(AutoStatus::disconnected);
  ASSERT_TRUE(runUntil([&] {
    menu = layout();
    return menu.size() == 6;
  }));
  EXPECT_EQ(menu[0].label, "Disconnected");
  EXPECT_EQ(menu[1].label, "Connect");
  tray.reset();
  gtk_widget_destroy(w);
}

}  // namespace
}  // namespace vesk
