// The location source against a stand-in location service on a private bus of its own.
#include "features/geo/linux_geo_source.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vesk/deployment.h"
#include "core/async/block_on.h"

namespace vesk {
namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.GeoClue2.Manager">
    <method name="GetClient"><arg name="client" type="o" direction="out"/></method>
    <property name="InUse" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.GeoClue2.Client">
    <method name="Start"/>
    <method name="Stop"/>
    <property name="Location" type="o" access="read"/>
    <property name="DesktopId" type="s" access="readwrite"/>
    <property name="RequestedAccuracyLevel" type="u" access="readwrite"/>
  </interface>
  <interface name="org.freedesktop.GeoClue2.Location">
    <property name="Latitude" type="d" access="read"/>
    <property name="Longitude" type="d" access="read"/>
  </interface>
</node>)";

constexpr const char* kClientPath = "/org/freedesktop/GeoClue2/Client/1";
constexpr const char* kLocationPath = "/org/freedesktop/GeoClue2/Client/1/Location/1";

// A location service that hands out one client whose location comes at once, a little later,
// or never.
class FakeLocationService {
 public:
  // With now, Location is set before Start is answered and no signal follows. With later, it is
  // set 50 ms after Start and announced by PropertiesChanged. With never, it stays at "/".
  enum class Mode { now, later, never };
  Mode mode = Mode::now;
  std::string desktopId;
  guint32 accuracy = 0;
  bool started = false, stopped = false;
  // D-Bus object paths cannot be empty, so "/" stands for having no location yet.
  std::string location = "/";

  // Unregistering needs conn_ to be still alive, so the fixture destroys the service before it
  // closes the connection. The checks let a service whose serve() stopped halfway be destroyed
  // too.
  ~FakeLocationService() {
    for (guint id : objects_) g_dbus_connection_unregister_object(conn_, id);
    if (owner_) g_bus_unown_name(owner_);
    if (info_) g_dbus_node_info_unref(info_);
  }

  // Objects are registered before the name is requested, so a client that sees the name finds them
  // in place. Returns false if a registration fails or the name was not acquired.
  bool serve(GDBusConnection* conn) {
    conn_ = conn;
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeLocationService::call,
                                             &FakeLocationService::get,
                                             &FakeLocationService::set, {}};
    // The number is the interface's position in kIntrospection: 0 Manager, 1 Client, 2 Location.
    // Reordering the XML without changing these would publish the wrong interface on a path.
    const std::pair<const char*, int> objects[] = {
        {"/org/freedesktop/GeoClue2/Manager", 0}, {kClientPath, 1}, {kLocationPath, 2}};
    for (auto [path, iface] : objects) {
      guint id = g_dbus_connection_register_object(conn, path, info_->interfaces[iface], &vtable,
                                                   this, nullptr, nullptr);
      if (!id) return false;
      objects_.push_back(id);
    }
    bool owned = false;
    // The acquired callback arrives through the main context, so the loop below has to turn it
    // before owned can become true.
    owner_ = g_bus_own_name_on_connection(
        conn, "org.freedesktop.GeoClue2", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer flag) { *static_cast<bool*>(flag) = true; },
        nullptr, &owned, nullptr);
    guint guard = g_timeout_add(5000, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    for (int i = 0; i < 500 && !owned; ++i) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(guard);
    return owned;
  }

 private:
  // One handler serves all three objects and tells calls apart by method name alone, which works
  // because no two interfaces share a method name.
  static void call(GDBusConnection* conn, const char*, const char*, const char*,
                   const char* method, GVariant*, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* self = static_cast<FakeLocationService*>(data);
    std::string name = method;
    if (name == "GetClient") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kClientPath));
      return;
    }
    if (name == "Start") {
      self->started = true;
      // Nothing is emitted in this mode, so a reader that only waited for a signal would miss the
      // location; it has to read the property after Start.
      if (self->mode == Mode::now) self->location = kLocationPath;
      if (self->mode == Mode::later) {
        g_timeout_add(50, [](gpointer data) {
          auto* self = static_cast<FakeLocationService*>(data);
          // The property changes before the signal goes out, so a reader that fetches Location
          // again on the signal sees the same path that the signal carries.
          self->location = kLocationPath;
          GVariantBuilder changed;
          g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&changed, "{sv}", "Location",
                                g_variant_new_object_path(kLocationPath));
          g_dbus_connection_emit_signal(
              self->conn_, nullptr, kClientPath, "org.freedesktop.DBus.Properties",
              "PropertiesChanged",
              g_variant_new("(sa{sv}as)", "org.freedesktop.GeoClue2.Client", &changed, nullptr),
              nullptr);
          return G_SOURCE_REMOVE;
        }, self);
      }
    } else if (name == "Stop") {
      self->stopped = true;
    }
    (void)conn;
    // Start and Stop have no output arguments, so a null value is the complete reply. In the later
    // mode Start is answered well before the location exists.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get(GDBusConnection*, const char*, const char*, const char*,
                       const char* property, GError**, gpointer data) {
    auto* self = static_cast<FakeLocationService*>(data);
    std::string name = property;
    if (name == "InUse") return g_variant_new_boolean(FALSE);
    if (name == "Location") return g_variant_new_object_path(self->location.c_str());
    if (name == "DesktopId") return g_variant_new_string(self->desktopId.c_str());
    if (name == "RequestedAccuracyLevel") return g_variant_new_uint32(self->accuracy);
    if (name == "Latitude") return g_variant_new_double(55.75);
    if (name == "Longitude") return g_variant_new_double(37.61);
    return nullptr;
  }

  // Keeps what the client wrote so that a test can compare it afterwards. Returning TRUE makes
  // GDBus report the write as successful.
  static gboolean set(GDBusConnection*, const char*, const char*, const char*,
                      const char* property, GVariant* value, GError**, gpointer data) {
    auto* self = static_cast<FakeLocationService*>(data);
    std::string name = property;
    if (name == "DesktopId") self->desktopId = g_variant_get_string(value, nullptr);
    if (name == "RequestedAccuracyLevel") self->accuracy = g_variant_get_uint32(value);
    return TRUE;
  }

  // Borrowed from the fixture; no reference is taken here.
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
  std::vector<guint> objects_;
};

class LinuxGeoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("vesk-geo-XXXXXX", nullptr);
    root_ = dir;
    g_free(dir);
    const std::string config = root_ + "/bus.conf";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the daemon reads it.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << root_ << "</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string configArg = "--config-file=" + config;
    // Without forking, the daemon stays this process's direct child, so TearDown can kill it and
    // wait for it. Its address comes back through the stdout pipe.
    bus_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                          G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                            nullptr, "dbus-daemon", "--nofork", "--print-address=1",
                            configArg.c_str(), nullptr);
    if (!bus_) GTEST_SKIP() << "no private bus could be started";
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_));
    // Blocks until the daemon prints its address, and gives null if the output ends without a
    // line.
    char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    g_object_unref(out);
    if (!line) GTEST_SKIP() << "the private bus gave no address";
    address_ = line;
    g_free(line);
    serviceConn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(serviceConn_, nullptr);
    g_dbus_connection_set_exit_on_close(serviceConn_, FALSE);
  }

  // Also runs after a skip or a failed assertion in SetUp, hence the null checks. The daemon is
  // waited for before its folder, which holds its socket, is removed; a removal error is ignored.
  void TearDown() override {
    service_.reset();
    if (serviceConn_) {
      g_dbus_connection_close_sync(serviceConn_, nullptr, nullptr);
      g_object_unref(serviceConn_);
    }
    if (bus_) {
      g_subprocess_force_exit(bus_);
      g_subprocess_wait(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  FakeLocationService& startService(FakeLocationService::Mode mode) {
    service_ = std::make_unique<FakeLocationService>();
    service_->mode = mode;
    EXPECT_TRUE(service_->serve(serviceConn_));
    return *service_;
  }

  // The limit is in milliseconds. The address is passed in explicitly, so the desktop's own
  // session bus plays no part.
  LinuxGeoSource source(int64_t readLimitMs = 25000) {
    LinuxGeoSource::Options options;
    options.busAddress = address_;
    options.readLimitMs = readLimitMs;
    return LinuxGeoSource(options);
  }

  std::string root_, address_;
  GSubprocess* bus_ = nullptr;
  GDBusConnection* serviceConn_ = nullptr;
  std::unique_ptr<FakeLocationService> service_;
};

// Covers two different absences: a working bus on which nobody owns the service name, and an
// address with no bus behind it. Both must give the same state.
TEST_F(LinuxGeoSourceTest, WithoutTheServiceItIsUnavailableAndReadsNothing) {
  auto geo = source();
  EXPECT_EQ(blockOn(geo.state()), "unavailable");
  EXPECT_FALSE(blockOn(geo.read(true)).has_value());
  // A bus that does not exist at all.
  LinuxGeoSource::Options options;
  options.busAddress = "unix:path=" + root_ + "/nothing-here";
  LinuxGeoSource nowhere(options);
  EXPECT_EQ(blockOn(nowhere.state()), "unavailable");
}

TEST_F(LinuxGeoSourceTest, AnswersAtOnce) {
  auto& service = startService(FakeLocationService::Mode::now);
  auto geo = source();
  EXPECT_EQ(blockOn(geo.state()), "unknown");
  EXPECT_FALSE(blockOn(geo.read(false)).has_value());
  EXPECT_FALSE(service.started);  // no consent: the service is not even asked

  auto fix = blockOn(geo.read(true));
  ASSERT_TRUE(fix.has_value());
  EXPECT_DOUBLE_EQ(*fix->lat, 55.75);
  EXPECT_DOUBLE_EQ(*fix->lon, 37.61);
  EXPECT_FALSE(fix->op.has_value());
  EXPECT_EQ(service.desktopId, std::string(deployment::kAppId));
  EXPECT_EQ(service.accuracy, 4u);
  EXPECT_TRUE(service.started);
  EXPECT_TRUE(service.stopped);
}

TEST_F(LinuxGeoSourceTest, WaitsForALocationThatComesLater) {
  auto& service = startService(FakeLocationService::Mode::later);
  auto geo = source();
  auto fix = blockOn(geo.read(true));
  ASSERT_TRUE(fix.has_value());
  EXPECT_DOUBLE_EQ(*fix->lat, 55.75);
  EXPECT_TRUE(service.stopped);
}

TEST_F(LinuxGeoSourceTest, ALocationThatNeverComesEndsAtTheLimit) {
  startService(FakeLocationService::Mode::never);
  // A short limit keeps the test quick: the read and the request that follows each wait up to 300
  // ms instead of the default 25 seconds.
  auto geo = source(300);
  EXPECT_FALSE(blockOn(geo.read(true)).has_value());
  // request() reads once and drops the result.
  blockOn(geo.request());
}

}  // namespace
}  // namespace vesk
