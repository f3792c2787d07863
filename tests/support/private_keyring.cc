/*
 * Runs dbus-daemon and gnome-keyring-daemon as child processes under a temporary folder and
 * connects this process to that bus. The calls go in order: startBus() reads the address the bus
 * prints and opens the connection, and startKeyring() needs both, the address for the child's
 * environment and the connection to watch for the name. Teardown ends the keyring before the bus,
 * and stopKeyring() can also be called earlier on its own.
 */
#include "support/private_keyring.h"

#include "support/main_loop.h"

#include <glib.h>

#include <filesystem>
#include <fstream>

namespace vesk::testing {

PrivateKeyring::PrivateKeyring() {
  char* dir = g_dir_make_tmp("vesk-keyring-XXXXXX", nullptr);
  root_ = dir;
  g_free(dir);
  for (const char* sub : {"home", "data", "runtime", "bus"}) {
    std::filesystem::create_directories(root_ + "/" + sub);
  }
  // The folders are created with the mode the umask leaves, while an XDG runtime directory must be
  // open to its owner only.
  std::filesystem::permissions(root_ + "/runtime", std::filesystem::perms::owner_all);
}

// Waiting after each forced exit reaps the child, so neither daemon is still using the folder when
// it is removed.
PrivateKeyring::~PrivateKeyring() {
  stopKeyring();
  if (bus_) {
    g_subprocess_force_exit(bus_);
    g_subprocess_wait(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (connection_) g_object_unref(connection_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

bool PrivateKeyring::startBus() {
  // No service folders: nothing is started on demand, so a missing keyring fails at once.
  const std::string config = root_ + "/bus.conf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << root_ << "/bus</listen><auth>EXTERNAL</auth>"
                        << "<policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/>"
                        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const std::string configArg = "--config-file=" + config;
  bus_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                          nullptr, "dbus-daemon", "--nofork", "--print-address=1",
                          configArg.c_str(), nullptr);
  if (!bus_) return false;
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_));
  // Blocks until the daemon prints its address. Null means its output ended without a line, as
  // when it exits early.
  char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  if (!line) return false;
  address_ = line;
  g_free(line);
  // Must come before g_bus_get_sync(), which takes the address from the environment when it first
  // makes the shared connection.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!connection_) return false;
  // The bus goes away with this object; that must not end the process.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  return true;
}

bool PrivateKeyring::startKeyring() {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
      G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  // Set on the launcher, so only the child sees these folders and this process keeps its own HOME.
  g_subprocess_launcher_setenv(launcher, "HOME", (root_ + "/home").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (root_ + "/data").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
  keyring_ = g_subprocess_launcher_spawn(launcher, nullptr, "gnome-keyring-daemon", "--foreground",
                                         "--unlock", "--components=secrets", nullptr);
  g_object_unref(launcher);
  if (!keyring_) return false;
  // An empty password would create no login collection.
  GOutputStream* in = g_subprocess_get_stdin_pipe(keyring_);
  const char password[] = "vesk-test-password";
  // The length leaves out the terminating NUL, which would otherwise become part of the password.
  // Closing the pipe then marks the password's end.
  g_output_stream_write_all(in, password, sizeof password - 1, nullptr, nullptr, nullptr);
  g_output_stream_close(in, nullptr, nullptr);

  bool owned = false;
  // The callback also runs when the name is already owned, so a daemon that was quicker than this
  // call is not missed. It writes to a local variable, so the watch has to end before this method
  // returns.
  guint watch = g_bus_watch_name_on_connection(
      connection_, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
      },
      nullptr, &owned, nullptr);
  bool up = test::runUntil([&] { return owned; }, 20);
  g_bus_unwatch_name(watch);
  return up;
}

void PrivateKeyring::stopKeyring() {
  if (!keyring_) return;
  g_subprocess_force_exit(keyring_);
  g_subprocess_wait(keyring_, nullptr, nullptr);
  // Clearing the pointer makes a second call do nothing, which the destructor relies on after an
  // earlier stop.
  g_clear_object(&keyring_);
}

}  // namespace vesk::testing
