// The six platform services on a real view in a real GTK window (under the test's X server).
#include "core/platform/services/platform_services.h"
#include "core/platform/services/file_chooser.h"
#include "core/platform/services/screen_info.h"
#include "core/platform/services/url_launcher.h"
#include "core/platform/services/window_manager.h"
#include "support/main_loop.h"
#include "vesk_app.h"

// The launcher's registration, compiled here as well: the launcher is a program, not a library.
#include "runner/generated_plugin_registrant.cc"

#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::services::PlatformServices;

namespace {

constexpr auto kBound = 30s;

// Runs the main loop until `done` holds or the bound ends; a slow tick re-checks `done` for
// changes that come from outside the loop (files written by other processes).
bool runUntil(const std::function<bool()>& done) {
  return vesk::test::runUntil(done, static_cast<int>(kBound.count()));
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool ready = [] {
      if (!gtk_init_check(nullptr, nullptr)) return false;
      Gtk::Main::init_gtkmm_internals();
      return true;
    }();
    if (!ready) GTEST_SKIP() << "no display";
    // As the launcher makes it: owned by GTK, so destroying it frees it.
    raw_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_add_weak_pointer(G_OBJECT(raw_), reinterpret_cast<gpointer*>(&raw_));
    window_ = Glib::wrap(GTK_WINDOW(raw_));
    window_->set_default_size(450, 720);
    view_ = vesk::app::createView();
    window_->add(*view_);
    registerPlatformServices(*view_);
  }
  void TearDown() override {
    if (raw_ != nullptr) gtk_widget_destroy(raw_);
  }

  template <class T>
  T& service() {
    auto* found = PlatformServices::of(*view_).get<T>();
    EXPECT_NE(found, nullptr);
    return *found;
  }

  GtkWidget* raw_ = nullptr;  // null once GTK has destroyed the window
  Gtk::Window* window_ = nullptr;
  Gtk::Widget* view_ = nullptr;
};

TEST_F(ServicesTest, RegisteredOnceEachInTheLaunchersOrder) {
  const std::vector<std::string_view> expected = {"file_chooser", "secure_store", "screen_info",
                                                  "system_tray",  "url_launcher", "window_manager"};
  EXPECT_EQ(PlatformServices::of(*view_).names(), expected);
  registerPlatformServices(*view_);
  EXPECT_EQ(PlatformServices::of(*view_).names(), expected) << "a second registration adds none";
}

TEST_F(ServicesTest, AppEntryRunsOnceTheViewIsShown) {
  auto* bin = dynamic_cast<Gtk::Bin*>(view_);
  ASSERT_NE(bin, nullptr);
  // Not before: the launcher registers the services between creating and showing the view.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(bin->get_child(), nullptr);
  window_->show_all();
  EXPECT_TRUE(runUntil([&] { return bin->get_child() != nullptr; }));
}

struct CloseCase {
  const char* name;
  bool prevent;
  bool handlerCalled;
  bool windowKept;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << "protection " << c.name; }

class WindowCloseTest : public ServicesTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(WindowCloseTest, CloseRequestFollowsTheProtection) {
  const auto& c = GetParam();
  auto& wm = service<vesk::services::WindowManager>();
  int calls = 0;
  wm.setPreventClose(c.prevent);
  wm.setCloseRequestHandler([&] { ++calls; });
  window_->show_all();
  gtk_window_close(GTK_WINDOW(raw_));
  ASSERT_TRUE(runUntil([&] { return calls > 0 || raw_ == nullptr; }));
  EXPECT_EQ(calls > 0, c.handlerCalled);
  EXPECT_EQ(raw_ != nullptr, c.windowKept);
  if (raw_ != nullptr) {
    EXPECT_TRUE(wm.isVisible());
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, WindowCloseTest,
                         ::testing::Values(CloseCase{"on", true, true, true},
                                           CloseCase{"off", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServicesTest, WindowManagerHidesShowsAndDestroys) {
  auto& wm = service<vesk::services::WindowManager>();
  window_->show_all();
  EXPECT_TRUE(wm.isVisible());
  wm.hide();
  EXPECT_FALSE(wm.isVisible());
  EXPECT_NE(raw_, nullptr) << "hiding keeps the window";
  wm.show();
  EXPECT_TRUE(wm.isVisible());
  wm.destroy();  // frees the service too
  EXPECT_EQ(raw_, nullptr);
}

TEST_F(ServicesTest, ScreenInfoDescribesTheWindowsMonitor) {
  auto& screen = service<vesk::services::ScreenInfo>();
  auto check = [](const std::optional<vesk::services::MonitorInfo>& m) {
    ASSERT_TRUE(m.has_value());
    EXPECT_GT(m->frame.width, 0);
    EXPECT_GT(m->frame.height, 0);
    EXPECT_GE(m->scaleFactor, 1);
    EXPECT_GE(m->workArea.x, m->frame.x);
    EXPECT_LE(m->workArea.x + m->workArea.width, m->frame.x + m->frame.width);
  };
  check(screen.currentMonitor());  // not yet on screen
  window_->show_all();
  check(screen.currentMonitor());
}

TEST_F(ServicesTest, FileChooserOffersOneDialogAndCancelGivesNone) {
  auto& chooser = service<vesk::services::FileChooser>();
  window_->show_all();
  std::vector<std::optional<std::string>> first;
  std::vector<std::optional<std::string>> second;
  chooser.pickImage("Photo", [&](std::optional<std::string> path) { first.push_back(path); });
  ASSERT_TRUE(chooser.isOpen());
  chooser.pickImage("Photo", [&](std::optional<std::string> path) { second.push_back(path); });
  ASSERT_TRUE(runUntil([&] { return !second.empty(); }));
  EXPECT_EQ(second.front(), std::nullopt);
  EXPECT_TRUE(first.empty()) << "the open dialog is not answered by the second pick";

  // Without a portal the dialog is GTK's own, in this process: cancel it as a user would.
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(runUntil([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) dialog = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return dialog != nullptr;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(runUntil([&] { return !first.empty(); }));
  EXPECT_EQ(first.front(), std::nullopt);
  EXPECT_FALSE(chooser.isOpen());
}

// A handler for a scheme of this test alone, installed in the private data folder that the
// test script sets up; it writes the URI it was given to a file.
class UrlHandler {
 public:
  UrlHandler() {
    const char* data = g_getenv("XDG_DATA_HOME");
    if (data == nullptr) return;
    const auto id = std::to_string(getpid());
    scheme_ = "x-vesk-test-" + id;
    dir_ = fs::path(data) / "vesk-url-test" / id;
    fs::create_directories(dir_);
    const auto script = dir_ / "handler.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir_ / "got.tmp").string()
                          << "\"\nmv \"" << (dir_ / "got.tmp").string() << "\" \""
                          << output().string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    desktop_ = fs::path(data) / "applications" / ("vesk-url-test-" + id + ".desktop");
    fs::create_directories(desktop_.parent_path());
    std::ofstream(desktop_) << "[Desktop Entry]\nType=Application\nName=URL test\nExec="
                            << script.string() << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/"
                            << scheme_ << ";\n";
    // Made the default for the scheme: a handler that is merely able to open it is not used.
    mimeapps_ = desktop_.parent_path() / "mimeapps.list";
    std::ofstream(mimeapps_) << "[Default Applications]\nx-scheme-handler/" << scheme_ << "="
                             << desktop_.filename().string() << "\n";
  }
  ~UrlHandler() {
    std::error_code ignored;
    if (!desktop_.empty()) fs::remove(desktop_, ignored);
    if (!mimeapps_.empty()) fs::remove(mimeapps_, ignored);
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  bool ok() const { return !scheme_.empty(); }
  const std::string& scheme() const { return scheme_; }
  fs::path output() const { return dir_ / "got"; }

 private:
  std::string scheme_;
  fs::path dir_;
  fs::path desktop_;
  fs::path mimeapps_;
};

TEST_F(ServicesTest, UrlLauncherOpensThroughTheDefaultHandlerOnly) {
  UrlHandler handler;
  if (!handler.ok()) GTEST_SKIP() << "needs the test script's private XDG_DATA_HOME";
  auto& launcher = service<vesk::services::UrlLauncher>();
  struct Case {
    std::string uri;
    bool opened;
  };
  // Characters a shell would act on reach the handler unchanged.
  const std::string good = handler.scheme() + ":open?q=a%20b&x=$(touch%20y);z";
  const std::vector<Case> cases = {
      {"not a uri", false},
      {"", false},
      {"x-vesk-nobody-handles-this:thing", false},
      {good, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::optional<bool> result;
    launcher.launch(c.uri, [&](bool ok) { result = ok; });
    EXPECT_FALSE(result.has_value()) << "the answer comes from the main loop";
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.opened);
  }
  ASSERT_TRUE(runUntil([&] { return fs::exists(handler.output()); }));
  std::ifstream in(handler.output());
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, good);
}

}  // namespace
