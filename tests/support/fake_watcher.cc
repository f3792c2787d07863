/*
 * Puts a scripted org.kde.StatusNotifierWatcher on a bus and can start a private dbus-daemon to
 * hold it. A message filter takes method calls for the watcher's object off GDBus's worker thread
 * and posts them to the default main context, where State::handle() answers them from the script.
 * State therefore has no lock: calls are answered only while that context runs, and the state
 * should be read from the same thread. The filter and the posted calls hold weak references to
 * State, so a call that outlives it is dropped.
 */
#include "support/fake_watcher.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace vesk::test {

namespace {
constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
}  // namespace

struct FakeWatcher::State {
  std::string address;
  Script script;
  GDBusConnection* conn = nullptr;
  guint filter = 0;
  guint owner = 0;
  bool owned = false;
  bool lost = false;
  std::vector<std::string> registered;
  int registrations = 0;
  int propertyReads = 0;
  std::string lastCaller;
  // Calls not answered (the silent script), kept until the watcher stops.
  std::vector<GDBusMessage*> held;

  ~State() { stop(); }

  // Can run more than once: the watcher's stop(), its destructor and ~State end here, and a null
  // conn marks the work as done. The name is given up and the filter removed while the connection
  // is still open. Held calls are released without an answer.
  void stop() {
    for (GDBusMessage* m : held) g_object_unref(m);
    held.clear();
    if (!conn) return;
    if (owner) g_bus_unown_name(owner);
    owner = 0;
    if (filter) g_dbus_connection_remove_filter(conn, filter);
    filter = 0;
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    conn = nullptr;
  }

  // Built afresh for each property read, so a changed script shows at the next one. The result is
  // a floating reference, which handle() sinks.
  GVariant* properties() const {
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE("a{sv}"));
    if (script.hostRegistered) {
      // An unset hostRegistered leaves the property out. With hostAsString the value is the text
      // "true" whatever hostRegistered holds, so the client meets a wrong type.
      g_variant_builder_add(&dict, "{sv}", "IsStatusNotifierHostRegistered",
                            script.hostAsString ? g_variant_new_string("true")
                                                : g_variant_new_boolean(*script.hostRegistered));
    }
    const std::vector<std::string>& items = script.items ? *script.items : registered;
    if (!script.itemsMissing) {
      GVariant* value = nullptr;
      if (script.itemsAsString) {
        value = g_variant_new_string(items.empty() ? "" : items.front().c_str());
      } else {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
        value = g_variant_builder_end(&list);
      }
      g_variant_builder_add(&dict, "{sv}", "RegisteredStatusNotifierItems", value);
    }
    g_variant_builder_add(&dict, "{sv}", "ProtocolVersion", g_variant_new_int32(0));
    return g_variant_builder_end(&dict);
  }

  // A null body makes an empty reply. The message takes over a floating body, so callers pass a
  // fresh g_variant_new() and don't unref it.
  void reply(GDBusMessage* call, GVariant* body) {
    GDBusMessage* answer = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(answer, body);
    g_dbus_connection_send_message(conn, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(answer);
  }

  void fail(GDBusMessage* call, const char* name, const char* text) {
    GDBusMessage* answer = g_dbus_message_new_method_error_literal(call, name, text);
    g_dbus_connection_send_message(conn, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(answer);
  }

  // On the main context.
  void handle(GDBusMessage* call) {
    // A call posted before stop() can still run after it, with no connection left to answer on.
    if (!conn) return;
    const gchar* rawIface = g_dbus_message_get_interface(call);
    const gchar* rawMember = g_dbus_message_get_member(call);
    const std::string iface = rawIface ? rawIface : "";
    const std::string member = rawMember ? rawMember : "";
    GVariant* args = g_dbus_message_get_body(call);
    if (iface == "org.freedesktop.DBus.Properties" && (member == "GetAll" || member == "Get")) {
      ++propertyReads;
      lastCaller = g_dbus_message_get_sender(call) ? g_dbus_message_get_sender(call) : "";
      if (script.silent) {
        // The extra reference is needed because the posted callback drops its own once handle()
        // returns.
        held.push_back(G_DBUS_MESSAGE(g_object_ref(call)));
        return;
      }
      if (script.errorReply) {
        fail(call, "org.freedesktop.DBus.Error.Failed", "the watcher refuses");
        return;
      }
      // Sunk into a full reference because the reply tuple takes one of its own and the Get branch
      // only looks values up; the unref below balances it.
      GVariant* props = g_variant_ref_sink(properties());
      if (member == "GetAll") {
        reply(call, g_variant_new("(@a{sv})", props));
      } else {
        const gchar* wanted = "";
        // The interface name is skipped, not checked. Arguments of another type leave the wanted
        // name empty, which finds nothing and ends in the InvalidArgs error.
        if (args && g_variant_is_of_type(args, G_VARIANT_TYPE("(ss)"))) {
          g_variant_get(args, "(&s&s)", nullptr, &wanted);
        }
        GVariant* value = g_variant_lookup_value(props, wanted, nullptr);
        if (value) {
          reply(call, g_variant_new("(v)", value));
          g_variant_unref(value);
        } else {
          fail(call, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
        }
      }
      g_variant_unref(props);
      return;
    }
    if (iface == kName && member == "RegisterStatusNotifierItem" && args &&
        g_variant_is_of_type(args, G_VARIANT_TYPE("(s)"))) {
      const gchar* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      std::string item = service;
      // An object path alone stands for that path on the caller's connection.
      if (!item.empty() && item[0] == '/')
        item = std::string(g_dbus_message_get_sender(call)) + item;
      bool known = false;
      // A repeated item is listed once, yet it still raises registrations and sends the signal
      // again. For example, "/Item" sent twice by ":1.5" leaves one entry ":1.5/Item" and adds 2
      // to the count.
      for (const auto& r : registered) known = known || r == item;
      if (!known) registered.push_back(item);
      ++registrations;
      reply(call, nullptr);
      g_dbus_connection_emit_signal(conn, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", item.c_str()), nullptr);
      return;
    }
    if (iface == kName && member == "RegisterStatusNotifierHost") {
      reply(call, nullptr);
      return;
    }
    // The filter has already taken the call away from GDBus, so without this error the caller
    // would wait for its timeout.
    fail(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
};

namespace {

struct Posted {
  std::weak_ptr<FakeWatcher::State> state;
  GDBusMessage* message;
};

// On the bus library's worker thread: everything addressed to the watcher's object is
// handed to the main context and answered there.
GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kPath) != 0) {
    return message;
  }
  auto* weak = static_cast<std::weak_ptr<FakeWatcher::State>*>(data);
  // The filter owns the message it is given. Returning null keeps GDBus from handling it further,
  // and Posted carries the reference to the callback that drops it.
  auto* posted = new Posted{*weak, message};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
        if (auto state = posted->state.lock()) state->handle(posted->message);
        g_object_unref(posted->message);
        return G_SOURCE_REMOVE;
      },
      posted);
  return nullptr;
}

}  // namespace

FakeWatcher::FakeWatcher(std::string busAddress) : FakeWatcher(std::move(busAddress), Script()) {}

FakeWatcher::FakeWatcher(std::string busAddress, Script script)
    : state_(std::make_shared<State>()) {
  state_->address = std::move(busAddress);
  state_->script = std::move(script);
}

FakeWatcher::~FakeWatcher() { stop(); }

bool FakeWatcher::start() {
  State& s = *state_;
  // With a connection open this only reports whether the name was acquired; stop() has to come
  // before a new attempt.
  if (s.conn) return s.owned;
  s.owned = s.lost = false;
  s.conn = g_dbus_connection_new_for_address_sync(
      s.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!s.conn) return false;
  g_dbus_connection_set_exit_on_close(s.conn, FALSE);
  // The filter goes in before the name is requested, so no call sent to the name can arrive ahead
  // of it. GDBus deletes the heap copy of the weak pointer when it drops the filter.
  s.filter = g_dbus_connection_add_filter(
      s.conn, &onMessage, new std::weak_ptr<State>(state_),
      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  // The lost callback also runs when the name can't be had, for example because another watcher
  // owns it, and that ends the wait below with false.
  s.owner = g_bus_own_name_on_connection(
      s.conn, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer data) { static_cast<State*>(data)->owned = true; },
      [](GDBusConnection*, const char*, gpointer data) { static_cast<State*>(data)->lost = true; },
      &s, nullptr);
  return runUntil([&s] { return s.owned || s.lost; }) && s.owned;
}

void FakeWatcher::stop() { state_->stop(); }

FakeWatcher::Script& FakeWatcher::script() { return state_->script; }
// stop() and start() leave the registered items and the counters as they are, so a restarted
// watcher still lists earlier items unless the script replaces them.
const std::vector<std::string>& FakeWatcher::registered() const { return state_->registered; }
int FakeWatcher::registrations() const { return state_->registrations; }
int FakeWatcher::propertyReads() const { return state_->propertyReads; }
std::string FakeWatcher::lastCaller() const { return state_->lastCaller; }
std::string FakeWatcher::uniqueName() const {
  return state_->conn ? g_dbus_connection_get_unique_name(state_->conn) : "";
}

PrivateBusDaemon::PrivateBusDaemon() {
  char* dir = g_dir_make_tmp("vesk-bus-XXXXXX", nullptr);
  if (!dir) return;
  root_ = dir;
  g_free(dir);
  const std::string config = root_ + "/bus.conf";
  // The temporary stream is closed at the end of this statement, so the config is written out
  // before the daemon reads it.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir="
      << root_ << "</listen><auth>EXTERNAL</auth>"
      << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const std::string configArg = "--config-file=" + config;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  // The bus goes with the test, also when the test dies.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  daemon_ = g_subprocess_launcher_spawn(launcher, nullptr, "dbus-daemon", "--nofork",
                                        "--print-address=1", configArg.c_str(), nullptr);
  g_object_unref(launcher);
  if (!daemon_) return;
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
  // Blocks until the daemon prints its address. If the daemon ends first, the line is null and
  // address_ stays empty.
  char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  if (line) address_ = line;
  g_free(line);
  // An abstract socket needs no folder: nothing is left on disk, whenever the daemon ends.
  if (address_.find("abstract=") != std::string::npos) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
  }
}

PrivateBusDaemon::~PrivateBusDaemon() {
  if (daemon_) {
    // The daemon is killed and reaped before its folder goes, since its socket may lie there.
    g_subprocess_force_exit(daemon_);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
  }
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

int PrivateBusDaemon::pid() const {
  // GLib gives no identifier once the process has ended, so 0 means not started or already gone.
  const gchar* id = daemon_ ? g_subprocess_get_identifier(daemon_) : nullptr;
  return id ? std::atoi(id) : 0;
}

}  // namespace vesk::test
