// The home screen as a real widget in a window, over the home fixture's state on a virtual
// clock. The test sets the language before SetUp, so the notifier starts from it.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "app/fake_home_containers.h"
#include "app/home_fixture.h"
#include "app/ui/ui_support.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/relabel.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/home/auto_home.h"

namespace vesk::test {

class HomeWindowFixture : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    langNotifier_ = std::make_unique<AppLangNotifier>(nullptr);
    relabel_ = std::make_unique<Relabel>(*langNotifier_);
  }
  void TearDown() override {
    window_.reset();
    test::drain();
    HomeFixture::TearDown();
    relabel_.reset();
    langNotifier_.reset();
  }

  // The home in a window of the given size, after its first frame and status read; with the
  // route containers when given.
  AutoHome& openHome(int w, int h, std::shared_ptr<FakeHomeContainers> containers) {
    auto p = ports();
    if (containers) p.makeContainers = [containers] { return containers; };
    home = AutoHomeState::create(7, std::move(p));
    AutoHome::Options o;
    o.lang = langNotifier_.get();
    o.deleteAccount = []() -> Task<void> { co_return; };
    o.telegramOpener = [](std::string) -> Task<bool> { co_return true; };
    o.textScale = 1.0;
    o.button.lifecycle = &lifecycle_;
    o.button.haptic = [](ConnectionHaptic) {};
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(w, h);
    window_->resize(w, h);
    view_ = Gtk::make_managed<AutoHome>(home, std::move(o));
    window_->add(*view_);
    test::showAndWaitDrawn(*window_);
    clock.runPending();
    settle();
    return *view_;
  }

  // Lets idle rebuilds and the next draw happen.
  void settle() {
    test::drain();
    test::redrawn(*window_);
    test::drain();
  }

  std::unique_ptr<AppLangNotifier> langNotifier_;
  std::unique_ptr<Relabel> relabel_;
  Lifecycle lifecycle_{clock};
  std::unique_ptr<Gtk::Window> window_;
  AutoHome* view_ = nullptr;
};

}  // namespace vesk::test
