// The connected-route caption in each interface language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/i18n/app_lang.h"
#include "features/android_auto/connection/connected_route_label.h"

namespace vesk {

// Sets the interface language, passes a table of routes to connectedRouteCaption and compares flag
// and text together as one RouteCaption. The language is shared static state, so it is saved
// before the loop and put back after it.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

const std::string kDe = "\U0001F1E9\U0001F1EA";
const std::string kJp = "\U0001F1EF\U0001F1F5";

TEST(ConnectedRouteCaption, NamesFlagTechnologyAndSeveralRoutes) {
  struct Case {
    AppLang lang;
    ConnectedRoute route;
    RouteCaption expected;
  };
  // In English, "DE" with a Russian name becomes "Germany", while "XK" and "EU" show the bare code
  // instead of the name passed in. Without a usable code, as with null or "D1", the trimmed name
  // is shown as given and the flag stays empty. Blank parts drop out together with their
  // separator.
  const std::vector<Case> cases = {
      {AppLang::en, {" de ", "Германия", "VLESS", false}, {kDe, "Germany · VLESS"}},
      {AppLang::ru, {"DE", "Германия", "VLESS", false}, {kDe, "Германия · VLESS"}},
      {AppLang::ru, {"DE", std::nullopt, std::nullopt, false}, {kDe, "DE"}},
      {AppLang::ru, {"DE", "  ", std::nullopt, false}, {kDe, "DE"}},
      {AppLang::zh, {"JP", "Япония", " Hysteria 2 ", true}, {kJp, "日本 · Hysteria 2 · 多条线路"}},
      {AppLang::en, {"XK", "Косово", std::nullopt, false}, {"\U0001F1FD\U0001F1F0", "XK"}},
      {AppLang::en, {"EU", "Евросоюз", std::nullopt, false}, {"", "EU"}},
      {AppLang::en,
       {std::nullopt, " Германия ", "AWG 3.1", true},
       {"", "Германия · AWG 3.1 · Several routes"}},
      {AppLang::en, {"D1", "Name", "tech", false}, {"", "Name · tech"}},
      {AppLang::ru, {std::nullopt, std::nullopt, std::nullopt, true}, {"", "Несколько маршрутов"}},
      {AppLang::en, {std::nullopt, std::nullopt, std::nullopt, false}, {"", ""}},
      {AppLang::en, {"", "", " ", false}, {"", ""}},
  };
  const AppLang saved = AppLang::current();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang.code()) + " " + c.route.countryCode.value_or("-"));
    AppLangTestAccess::set(c.lang);
    EXPECT_EQ(connectedRouteCaption(c.route), c.expected);
  }
  // EXPECT_EQ lets the loop go on after a mismatch, so this restore still runs.
  AppLangTestAccess::set(saved);
}

}  // namespace
}  // namespace vesk
