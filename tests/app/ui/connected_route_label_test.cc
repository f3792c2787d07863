// The connected-route line as a widget: what screen readers hear, language changes, and how it
// looks for a few countries.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "app/ui/ui_support.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/load_app_lang.h"
#include "core/i18n/relabel.h"
#include "features/android_auto/connection/connected_route_label.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

// Puts ConnectedRouteLabel widgets in a real GTK window and reads back their accessible name, flag
// and visibility. SetUp builds the notifier on the prefs and the relabel object on the notifier,
// so a language chosen mid-test can reach a label already on screen. Without a display, SetUp
// skips and the test bodies do not run.
class ConnectedRouteLabelTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Gdk::Display::get_default()) GTEST_SKIP() << "no display";
    // Must be stored before loadAppLang reads the prefs; the English captions expected below
    // depend on it.
    prefs_.setString(stored::kAppLang, "en");
    loadAppLang(&prefs_);
    notifier_ = std::make_unique<AppLangNotifier>(&prefs_);
    relabel_ = std::make_unique<Relabel>(*notifier_);
    window_.set_default_size(360, 40);
    window_.add(box_);
  }

  std::string accessibleName(Gtk::Widget& widget) {
    auto accessible = widget.get_accessible();
    return accessible ? std::string(accessible->get_name()) : std::string();
  }

  test::MemoryPrefs prefs_;
  std::unique_ptr<AppLangNotifier> notifier_;
  std::unique_ptr<Relabel> relabel_;
  Gtk::Window window_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 0};
};

TEST_F(ConnectedRouteLabelTest, ScreenReadersHearTheRouteAndItsLanguage) {
  // The country name passed in is Russian, yet the caption must say Germany, so the label cannot
  // simply echo its input.
  ConnectedRouteLabel label({"DE", "Германия", "VLESS", false});
  box_.pack_start(label, Gtk::PACK_SHRINK);
  test::showAndWaitDrawn(window_);

  EXPECT_TRUE(label.get_visible());
  EXPECT_EQ(accessibleName(label), "VPN route. Germany · VLESS");
  // Regional indicators count up from U+1F1E6 for A: D is 3 further, U+1F1E9, and E is 4 further,
  // U+1F1EA.
  EXPECT_EQ(label.shown().flag, "\U0001F1E9\U0001F1EA");

  // No setRoute follows, so the existing label has to re-translate itself.
  notifier_->choose(AppLang::ru);
  EXPECT_EQ(accessibleName(label), "VPN-маршрут. Германия · VLESS");
  notifier_->choose(AppLang::en);

  label.setRoute({std::nullopt, std::nullopt, std::nullopt, true});
  EXPECT_EQ(accessibleName(label), "VPN route. Several routes");

  label.setRoute({});
  test::drain();
  EXPECT_FALSE(label.get_visible()) << "an empty caption shows nothing";
}

TEST_F(ConnectedRouteLabelTest, ScreenshotOfAFewCountries) {
  const std::vector<ConnectedRoute> routes = {
      {"DE", "Германия", "VLESS", false},       {"JP", "Япония", "Hysteria 2", false},
      {"US", "США", "AWG 3.1", true},           {"GB", "Великобритания", "WireGuard", false},
      {"BR", "Бразилия", "Shadowsocks", false}, {"KR", "Южная Корея", "IKEv2", false},
  };
  // The box does not own these unmanaged widgets; the vector must keep them alive until the checks
  // are done.
  std::vector<std::unique_ptr<ConnectedRouteLabel>> labels;
  for (const ConnectedRoute& route : routes) {
    labels.push_back(std::make_unique<ConnectedRouteLabel>(route));
    box_.pack_start(*labels.back(), Gtk::PACK_SHRINK, 4);
  }
  test::showAndWaitDrawn(window_);
  std::string path = test::screenshot(window_, "connected_route_label");
  EXPECT_TRUE(std::filesystem::exists(path));
  for (auto& label : labels) EXPECT_TRUE(label->get_visible());
}

}  // namespace
}  // namespace vesk
