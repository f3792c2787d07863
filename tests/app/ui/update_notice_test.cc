// The update notice as a widget in the page frame's header, with fakes behind its model.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/ui/ui_support.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/platform/lifecycle.h"
#include "features/common/auto_scaffold.h"
#include "features/update/update_check.h"
#include "features/update/update_download_notifier.h"
#include "features/update/update_notice.h"

namespace vesk {

// Test-only writer of the process-wide language.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

}  // namespace vesk

namespace vesk::update {
namespace {

// The fake check, the notifier and the lifecycle share one virtual clock and hold pointers into
// the fixture, so the member order matters: what is pointed at is declared first and destroyed
// last.
class UpdateNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display check comes first because a widget can't be built without one; the skip keeps
    // the test body from running.
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    AppLangTestAccess::set(AppLang::en);
  }

  UpdateNoticeModel::Ports ports() {
    UpdateNoticeModel::Ports p;
    p.updates = &provider_;
    p.downloads = &notifier_;
    p.lifecycle = &lifecycle_;
    p.scheduler = &clock_;
    p.platform = "linux";
    p.sites = {"https://download.vesk.test/dovi/", "https://mirror.vesk.test/releases"};
    // Stands in for opening a browser: it keeps the link for the test to compare and reports
    // success.
    p.opener = [this](std::string link) -> Task<bool> {
      opened_.push_back(link);
      co_return true;
    };
    return p;
  }

  VirtualScheduler clock_;
  Lifecycle lifecycle_{clock_};
  // Left open until a test completes it, which holds the check in its running state for as long as
  // the test wants.
  Completer<std::optional<AppUpdate>> answer_;
  AppUpdateProvider provider_{[this]() -> Task<std::optional<AppUpdate>> {
    // The copy shares its state with the member, so completing the member later resumes this
    // coroutine.
    Completer<std::optional<AppUpdate>> a = answer_;
    co_return co_await a;
  }};
  UpdateDownloadNotifier notifier_{[this] {
    UpdateDownloadNotifier::Ports p;
    p.scheduler = &clock_;
    p.updates = &provider_;
    return p;
  }()};
  std::vector<std::string> opened_;
};

TEST_F(UpdateNoticeTest, AppearsWithTheUpdateAndOpensTheLinkWithAMessage) {
  AutoScaffold::setSlots({});
  auto* notice = Gtk::make_managed<UpdateNotice>(ports());
  // The notice has to be in place before the page is built and shown, since the slots are emptied
  // again right after that.
  AutoScaffold::setUpdateNotice([notice] { return notice; });
  auto* body = Gtk::make_managed<Gtk::Label>("body");
  auto* header = Gtk::make_managed<Gtk::Label>("header");
  Gtk::Window window;
  window.set_default_size(450, 720);
  auto* page = Gtk::make_managed<AutoScaffold>(*body, std::nullopt, "unknown", header);
  window.add(*page);
  test::showAndWaitDrawn(window);
  // The slot's lambda holds a bare pointer to a widget that goes with the window, so it must not
  // outlive this page.
  AutoScaffold::setSlots({});

  EXPECT_FALSE(notice->get_visible()) << "no space while the check runs";

  answer_.complete(AppUpdate{"2.5.0", "https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb",
                             std::nullopt, "linux"});
  test::drain();
  ASSERT_TRUE(notice->get_visible());
  EXPECT_EQ(notice->text().get_text(), "Please update the app");
  // The accessible name carries the version that the short visible text leaves out.
  EXPECT_EQ(notice->button().get_accessible()->get_name(),
            "Please update the app to version 2.5.0");
  test::screenshot(window, "update-notice");

  notice->button().clicked();
  // Compared with no main-loop turn in between, so the click itself has to reach the opener.
  EXPECT_EQ(opened_,
            (std::vector<std::string>{"https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb"}));
  bool shown = false;
  // The message is looked for among the page's direct children; its file name is the last part of
  // the link.
  test::pumpUntil([&] {
    for (Gtk::Widget* child : page->get_children()) {
      auto* label = dynamic_cast<Gtk::Label*>(child);
      if (label && label->get_text() ==
                       "Downloading version 2.5.0. Install it: sudo apt install "
                       "./Vesk-Dovi_amd64.deb") {
        shown = true;
      }
    }
    return shown;
  });
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace vesk::update
