// A gnome-keyring daemon on a private session bus of one test alone, so parallel tests never
// share a keyring or a bus. GIO and libsecret keep their session-bus connection for the whole
// process, so each test program that uses it runs one keyring test per process (ctest runs
// every test in a process of its own).
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::testing {

// Iterates the main loop until done() or until the guard fires (a daemon that never comes
// up must not hang the suite).
template <class F>
bool loopUntil(F done, guint guardMs) {
  bool expired = false;
  guint guard = g_timeout_add(
      guardMs,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return done();
}

class KeyringDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("vesk-keyring-XXXXXX", nullptr);
    root_ = dir;
    g_free(dir);
    for (const char* sub : {"home", "data", "runtime", "bus"}) {
      std::filesystem::create_directories(root_ + "/" + sub);
    }
    std::filesystem::permissions(root_ + "/runtime", std::filesystem::perms::owner_all);

    if (!startBus()) GTEST_SKIP() << "no private D-Bus daemon could be started";
    if (!startKeyring()) GTEST_SKIP() << "gnome-keyring-daemon did not come up on the bus";
  }

  void TearDown() override {
    for (GSubprocess* p : {keyring_, bus_}) {
      if (!p) continue;
      g_subprocess_force_exit(p);
      g_subprocess_wait(p, nullptr, nullptr);
      g_object_unref(p);
    }
    if (connection_) g_object_unref(connection_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  bool startBus() {
    // No service folders: nothing is started on demand, so a missing keyring fails at once.
    const std::string config = root_ + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
           "Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << root_ << "/bus</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string configArg = "--config-file=" + config;
    bus_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                          G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                            nullptr, "dbus-daemon", "--nofork", "--print-address=1",
                            configArg.c_str(), nullptr);
    if (!bus_) return false;
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_));
    char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    if (!line) return false;
    address_ = line;
    g_free(line);
    // Set before anything in this process touches the session bus.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection_) return false;
    // The bus goes away in TearDown; that must not end the test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return true;
  }

  bool startKeyring() {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
        G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_setenv(launcher, "HOME", (root_ + "/home").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (root_ + "/data").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    keyring_ =
        g_subprocess_launcher_spawn(launcher, nullptr, "gnome-keyring-daemon", "--foreground",
                                    "--unlock", "--components=secrets", nullptr);
    g_object_unref(launcher);
    if (!keyring_) return false;
    // An empty password would create no login collection.
    GOutputStream* in = g_subprocess_get_stdin_pipe(keyring_);
    const char password[] = "vesk-test-password";
    g_output_stream_write_all(in, password, sizeof password - 1, nullptr, nullptr, nullptr);
    g_output_stream_close(in, nullptr, nullptr);

    bool owned = false;
    guint watch = g_bus_watch_name_on_connection(
        connection_, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer flag) {
          *static_cast<bool*>(flag) = true;
        },
        nullptr, &owned, nullptr);
    bool up = loopUntil([&] { return owned; }, 20000);
    g_bus_unwatch_name(watch);
    return up;
  }

  std::string root_;
  std::string address_;
  GSubprocess* bus_ = nullptr;
  GSubprocess* keyring_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace vesk::testing
