// The launcher with a tray host on its session bus: its item registers, closing the window only
// hides it, and "Quit" in the item's menu ends the run normally.
#include <gio/gio.h>

#include "runner/ui/launcher_rig.h"
#include "support/fake_watcher.h"

namespace vesk::launcher_test {
namespace {

using test::FakeWatcher;
using test::runUntil;

// A call as a tray host makes it; null on any failure.
GVariant* hostCall(GDBusConnection* conn, const std::string& name, const std::string& path,
                   const char* iface, const char* method, GVariant* params,
                   const GVariantType* reply) {
  return g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(), iface, method, params, reply,
                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

TEST_F(Launcher, WithATrayHostCloseHidesAndQuitFromTheMenuEndsTheRun) {
  FakeWatcher watcher(busAddress);
  ASSERT_TRUE(watcher.start());
  env.push_back("VESK_TEST_MODE=1");
  Child app({launcher}, env);
  ASSERT_GT(app.pid(), 0) << app.error();
  ASSERT_TRUE(runUntil(
      [&] {
        return (x.titledWindowsOf(app.pid()).size() == 1 && watcher.registrations() >= 1) ||
               app.reap();
      },
      30));
  ASSERT_FALSE(app.reap()) << "the launcher ended early";
  const Window window = x.titledWindowsOf(app.pid()).front();

  // A panel shows the item: the close request only hides the window.
  x.requestClose(window);
  ASSERT_TRUE(runUntil([&] { return x.titledWindowsOf(app.pid()).empty() || app.reap(); }, 30));
  ASSERT_FALSE(app.reap()) << "closing the window ended the launcher despite the tray";

  // "Quit", the menu's last entry, as the panel reports a click on it.
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  g_dbus_connection_set_exit_on_close(host, FALSE);
  const std::string item = watcher.registered().front();
  const std::string name = item.substr(0, item.find_first_of("@/"));
  GVariant* menuProp =
      hostCall(host, name, item.substr(name.size()), "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  ASSERT_NE(menuProp, nullptr);
  GVariant* menuPath = nullptr;
  g_variant_get(menuProp, "(v)", &menuPath);
  const std::string menu = g_variant_get_string(menuPath, nullptr);
  g_variant_unref(menuPath);
  g_variant_unref(menuProp);
  GVariant* layout = hostCall(host, name, menu, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                              G_VARIANT_TYPE("(u(ia{sv}av))"));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  const gsize count = g_variant_n_children(children);
  ASSERT_GE(count, 5u);
  GVariant* last = g_variant_get_child_value(children, count - 1);
  GVariant* entry = g_variant_get_variant(last);
  gint32 quitId = 0;
  GVariant* props = nullptr;
  g_variant_get(entry, "(i@a{sv}av)", &quitId, &props, nullptr);
  const gchar* label = nullptr;
  EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
  // In whichever language the launcher found in the locale.
  const std::string text = label ? label : "";
  EXPECT_TRUE(text == "Quit" || text == "Выйти" || text == "退出") << text;
  g_variant_unref(props);
  g_variant_unref(entry);
  g_variant_unref(last);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);

  GVariant* clicked =
      hostCall(host, name, menu, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", quitId, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (clicked) g_variant_unref(clicked);
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
  ASSERT_TRUE(runUntil([&] { return app.reap().has_value(); }, 30))
      << "Quit did not end the launcher";
  EXPECT_EQ(app.reap(), std::optional<int>(0));
}

}  // namespace
}  // namespace vesk::launcher_test
