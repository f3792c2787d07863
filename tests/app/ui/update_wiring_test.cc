// The update check as the app wires it: the page frame's slots that the app installs carry
// the update notice, and a page shown with them starts the check against the fake service
// (real TLS on loopback), downloads a package with a verified entry and offers it. The app's
// own providers skip the check in test mode, so the test puts providers built on the fake
// service in their place; everything between the page and those providers is the app's.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "app/ui/ui_support.h"
#include "app/update_service_fixture.h"
#include "common/hash.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/load_app_lang.h"
#include "features/auth/privacy_notice.h"
#include "features/auth/privacy_notice_seen.h"
#include "features/common/auto_scaffold.h"
#include "features/update/update_check.h"
#include "features/update/update_download_notifier.h"
#include "features/update/update_downloader.h"
#include "features/update/update_installer.h"
#include "features/update/update_notice.h"
#include "startup/scaffold_slots.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::kSites;
using testing::Reply;

// Takes the place of the real installer: it notes the path it was handed and answers as if the
// user had cancelled, so a click on the notice can be followed to its end without installing a
// package.
class RecordingInstaller final : public UpdateInstaller {
 public:
  Task<InstallResult> install(ReadyPackage package) override {
    paths.push_back(package.path);
    co_return InstallResult::cancelled;
  }
  std::vector<fs::path> paths;
};

class UpdateWiringTest : public test::UpdateServiceTest {
 protected:
  UpdateWiringTest() : UpdateServiceTest("update-wiring") {}

  void SetUp() override {
    // Skipping before the base set-up leaves the base's directory path empty, which the tear-down
    // uses to tell that there is nothing to undo.
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    UpdateServiceTest::SetUp();
    // Lies inside the test's own directory and is not created here, so its existence later shows
    // that a download took place.
    cache_ = dir_ / "cache" / "vesk-dovi" / "updates";
    // The language has to be stored before it is loaded; the expected texts are English whatever
    // the system's locale.
    prefs_.setString(test::stored::kAppLang, "en");
    loadAppLang(&prefs_);

    provider_ =
        std::make_unique<AppUpdateProvider>([this] { return checkForUpdate(checkPorts()); });
    UpdateDownloadNotifier::Ports d;
    d.updates = provider_.get();
    d.sites = kSites;
    // Runs when the notifier asks for a downloader; the result writes to the test's cache and uses
    // the fixture's client.
    d.downloader = [this]() -> Task<std::shared_ptr<UpdateFetcher>> {
      co_return std::make_shared<UpdateDownloader>(cache_, client(), kSites.folder);
    };
    notifier_ = std::make_unique<UpdateDownloadNotifier>(std::move(d));
    // The overrides take bare pointers while the fixture keeps ownership, so they have to be in
    // place before a page is shown and withdrawn before these objects go.
    overrideAppUpdateProvider(provider_.get());
    overrideUpdateDownloadProvider(notifier_.get());
    overrideUpdateInstaller(&installer_);
  }

  // Runs after a skip too. The order matters: first the slots and overrides let go of the
  // fixture's objects, then the notifier goes, and last the provider it points to.
  void TearDown() override {
    AutoScaffold::setSlots({});
    overrideAppUpdateProvider(nullptr);
    overrideUpdateDownloadProvider(nullptr);
    overrideUpdateInstaller(nullptr);
    notifier_.reset();
    provider_.reset();
    if (!dir_.empty()) UpdateServiceTest::TearDown();
  }

  // The privacy page as the app shows it first, with the slots the app installs; waits until
  // its update notice shows something.
  UpdateNotice* showPrivacyPage(Gtk::Window& window) {
    // The page takes its notice from the slots, so they must be installed before it is built.
    installScaffoldSlots();
    auto* page = Gtk::make_managed<PrivacyNotice>(lang_, seen_);
    window.set_default_size(450, 720);
    window.add(*page);
    test::showAndWaitDrawn(window);
    // Gives null both when the frame has no notice and when it holds another kind of widget; the
    // callers assert on it.
    auto* notice = dynamic_cast<UpdateNotice*>(page->scaffold().updateNotice());
    if (!notice) return nullptr;
    // Visibility alone is not enough: the text and the request list are compared next, and a
    // download still running would change both.
    test::pumpUntil([&] {
      return notice->get_visible() && notifier_->state().phase != FetchPhase::downloading;
    });
    return notice;
  }

  test::MemoryPrefs prefs_;
  AppLangNotifier lang_{&prefs_};
  PrivacyNoticeSeen seen_{&prefs_};
  fs::path cache_;
  std::unique_ptr<AppUpdateProvider> provider_;
  std::unique_ptr<UpdateDownloadNotifier> notifier_;
  RecordingInstaller installer_;
};

TEST_F(UpdateWiringTest, APageChecksDownloadsAVerifiedPackageAndOffersToInstallIt) {
  // A varied pattern instead of one repeated byte, so lost or shifted data shows in the
  // comparison: index 1 gives 7919 >> 3 = 989, stored as its low byte 221, and index 2 gives 1979,
  // stored as 187.
  std::string bytes(200'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  const std::string sha = sha256Hex(bytes);
  json manifest = {{"version", "2.5.0"}, {"build", 50}, {"linux", true}};
  // Hash and size are taken from the very bytes served below, so the entry matches the download.
  manifest["files"] = {
      {"linux", {{"name", "Vesk-Dovi_amd64.deb"}, {"sha256", sha}, {"size", bytes.size()}}}};
  service_.route("GET", "/dovi/version.json", Reply{200, {}, manifest.dump()});
  service_.route("GET", "/dovi/Vesk-Dovi_amd64.deb", Reply{200, {}, bytes});

  Gtk::Window window;
  UpdateNotice* notice = showPrivacyPage(window);

  ASSERT_NE(notice, nullptr) << "the page frame carries no update notice";
  EXPECT_EQ(notice->text().get_text(), "Install update");
  EXPECT_EQ(notice->button().get_accessible()->get_name(), "Install the update to version 2.5.0");
  // The exact list also proves order and economy: the manifest, then one fetch of the package,
  // with no extra request.
  EXPECT_EQ(asked(), (std::vector<std::string>{"GET download.vesk.test/dovi/version.json",
                                               "GET download.vesk.test/dovi/Vesk-Dovi_amd64.deb"}));
  // The cached name starts with the first 16 hex digits of the package's hash, followed by a dash
  // and the manifest's file name.
  const fs::path target = cache_ / (sha.substr(0, 16) + "-Vesk-Dovi_amd64.deb");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  test::screenshot(window, "update-notice-install");

  notice->button().clicked();
  test::pumpUntil([&] { return !installer_.paths.empty(); });
  // One install, of the same file whose content was compared above.
  EXPECT_EQ(installer_.paths, (std::vector<fs::path>{target}));
}

TEST_F(UpdateWiringTest, APageWithoutAVerifiedEntryOffersTheLink) {
  service_.route("GET", "/dovi/version.json",
                 Reply{200, {}, json{{"version", "2.5.0"}, {"linux", true}}.dump()});
  // With no file entry in the manifest the package is asked for by HEAD, which tells that it
  // exists without fetching it.
  service_.route("HEAD", "/dovi/Vesk-Dovi_amd64.deb", Reply{200});

  Gtk::Window window;
  UpdateNotice* notice = showPrivacyPage(window);

  ASSERT_NE(notice, nullptr) << "the page frame carries no update notice";
  EXPECT_EQ(notice->text().get_text(), "Please update the app");
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"GET download.vesk.test/dovi/version.json",
                                      "HEAD download.vesk.test/dovi/Vesk-Dovi_amd64.deb"}));
  // Offering a link must leave the disk alone: not even the cache directory is made.
  EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace
}  // namespace vesk::update
