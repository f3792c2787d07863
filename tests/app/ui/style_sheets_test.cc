/*
 * Checks the CSS bundled as GResources from two sides: what the bundle holds must parse, and a
 * fixed list of paths must exist there with some content. Each test calls registerAppResources()
 * before its first lookup. Parse results come through a provider's error signal rather than a
 * return value, so the last test proves that this signal does fire when a load fails.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <set>
#include <string>
#include <vector>

#include "core/theme/theme.h"

namespace vesk {
namespace {

// The trailing slash matters: a sheet's path is this string with the bare child name appended.
constexpr const char* kStyleFolder = "/app/veskdovi/style/";

// Every parse error GTK reports while the provider loads the given resource.
std::vector<std::string> errorsLoading(const std::string& path) {
  auto provider = Gtk::CssProvider::create();
  std::vector<std::string> errors;
  // Connected before the load, since errors are raised while it runs. GTK counts lines from 0,
  // hence the + 1; an error without a section is kept without a line number.
  provider->signal_parsing_error().connect(
      [&errors](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
        std::string where = section ? std::to_string(section->get_start_line() + 1) + ": " : "";
        errors.push_back(where + error.what().raw());
      });
  provider->load_from_resource(path);
  return errors;
}

std::set<std::string> sheetsInBundle() {
  std::set<std::string> names;
  gchar** children =
      g_resources_enumerate_children(kStyleFolder, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A folder that is not in the bundle gives null and so an empty set, which the caller must treat
  // as a failure. The names are copied into the set before the array is freed.
  for (gchar** c = children; c && *c; ++c) names.insert(*c);
  g_strfreev(children);
  return names;
}

TEST(StyleSheetsTest, EverySheetInTheBundleParses) {
  registerAppResources();
  const std::set<std::string> sheets = sheetsInBundle();
  ASSERT_FALSE(sheets.empty()) << "no style sheets under " << kStyleFolder;
  for (const std::string& name : sheets) {
    for (const std::string& error : errorsLoading(kStyleFolder + name)) {
      ADD_FAILURE() << name << ":" << error;
    }
  }
}

TEST(StyleSheetsTest, EverySheetTheCodeLoadsIsInTheBundle) {
  registerAppResources();
  const char* const loaded[] = {
      "/app/veskdovi/style/theme.css",
      "/app/veskdovi/style/account_sheet.css",
      "/app/veskdovi/style/auto_home.css",
      "/app/veskdovi/style/bottom_sheet.css",
      "/app/veskdovi/style/chat.css",
      "/app/veskdovi/style/connect_button.css",
      "/app/veskdovi/style/notification_settings.css",
      "/app/veskdovi/style/telegram_buttons.css",
      "/app/veskdovi/style/telegram_login.css",
      "/app/veskdovi/style/update_notice.css",
  };
  for (const char* path : loaded) {
    gsize size = 0;
    EXPECT_TRUE(g_resources_get_info(path, G_RESOURCE_LOOKUP_FLAGS_NONE, &size, nullptr, nullptr))
        << path;
    EXPECT_GT(size, 0u) << path;
  }
}

TEST(StyleSheetsTest, AMissingSheetIsReportedNotIgnored) {
  // The parse check above relies on GTK raising the signal for a resource load.
  registerAppResources();
  EXPECT_FALSE(errorsLoading("/app/veskdovi/style/no-such-sheet.css").empty());
}

}  // namespace
}  // namespace vesk
