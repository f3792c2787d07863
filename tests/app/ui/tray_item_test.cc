// The real status-notifier item against a stand-in watcher on a private session bus: it
// registers, the watcher check then finds this process, it registers again when the watcher's
// owner changes, and it names the app's icon, which the bundle holds.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/async/block_on.h"
#include "core/platform/services/system_tray.h"
#include "core/platform/tray_item_check.h"
#include "support/fake_watcher.h"
#include "vesk/deployment.h"

namespace vesk {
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
  }

  void TearDown() override {
    tray_.reset();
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

  test::PrivateBusDaemon& bus_ = sessionBus();
  std::unique_ptr<services::SystemTray> tray_;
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

  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(conn, nullptr);
  auto read = [&](const char* property) {
    auto call = [&]() -> Task<std::string> {
      Completer<GVariant*> done;
      g_dbus_connection_call(
          conn, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* slot = static_cast<Completer<GVariant*>*>(data);
            slot->complete(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            delete slot;
          },
          new Completer<GVariant*>(done));
      GVariant* reply = co_await done;
      std::string text;
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          text = g_variant_get_string(value, nullptr);
        }
        g_variant_unref(value);
        g_variant_unref(reply);
      }
      co_return text;
    };
    return blockOn(call());
  };
  const std::string id(deployment::kAppId);
  EXPECT_EQ(read("IconName"), id);
  const std::string themePath = read("IconThemePath");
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
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
}

}  // namespace
}  // namespace vesk
