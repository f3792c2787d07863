// The download notifier, the update notice's logic and the installer's decisions, on virtual
// time with fakes at their seams.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/hash.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/net/http_types.h"
#include "core/platform/lifecycle.h"
#include "features/update/update_check.h"
#include "features/update/update_download_notifier.h"
#include "features/update/update_installer.h"
#include "features/update/update_notice_model.h"

namespace vesk {

// Test-only writer of the process-wide language.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

}  // namespace vesk

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

// The first address ends with a slash and the second doesn't. Links built from the mirror must
// therefore put the slash in themselves, as the expected mirrorUrl shows.
const UpdateSites kSites{"https://download.vesk.test/dovi/", "https://mirror.vesk.test/releases"};
const UpdateFile kFile{"Vesk-Dovi_amd64.deb", std::string(64, 'd'), 4096};

// An update that can be downloaded on Linux. Tests that need one that can't take this and clear or
// change a single field.
AppUpdate withFile(const std::string& version) {
  return AppUpdate{version, "https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb", kFile, "linux"};
}

// A check whose outcome the test gives.
struct FakeCheck {
  int runs = 0;
  std::optional<Completer<std::optional<AppUpdate>>> pending;
  // The returned function points back to this object, so the FakeCheck must outlive the provider
  // built from it. Each run puts a new completer in pending, so answer() ends the latest run.
  AppUpdateProvider::Check check() {
    return [this]() -> Task<std::optional<AppUpdate>> {
      ++runs;
      pending.emplace();
      // The copy shares its state with pending, so completing one wakes the other. Waiting on a
      // copy of its own keeps this run apart from a later one that replaces pending.
      Completer<std::optional<AppUpdate>> mine = *pending;
      co_return co_await mine;
    };
  }
  // A check must have started before this is called, because pending is empty until then.
  void answer(std::optional<AppUpdate> update) { pending->complete(std::move(update)); }
};

// A downloader whose fetches wait for the test to end them.
class FakeFetcher final : public UpdateFetcher {
 public:
  struct Call {
    UpdateFile file;
    CancelToken token;
    std::string mirrorUrl;
    Completer<fs::path> done;
    int64_t atMs;
  };
  explicit FakeFetcher(Scheduler& clock) : clock_(clock) {}

  // Records the call and then waits until the test ends it with fail() or succeed(), or the token
  // is cancelled. The completer is copied out of calls because a later fetch may move the vector's
  // elements while this one still waits.
  Task<fs::path> fetch(UpdateFile file, CancelToken token, std::string mirrorUrl) override {
    calls.push_back({file, token, mirrorUrl, {}, clock_.nowMs()});
    Completer<fs::path> done = calls.back().done;
    // Without this hook a cancelled fetch would wait forever. It ends the wait with a cancelled
    // HttpError, a different exception from the one fail() uses for a broken download. The
    // registration stays in the coroutine frame for as long as the fetch waits.
    auto cut = token.onCancel([done]() mutable {
      done.fail(
          std::make_exception_ptr(net::HttpError(net::HttpErrorKind::cancelled, "cancelled")));
    });
    co_return co_await done;
  }
  void fail(size_t i, const std::string& message = "incomplete") {
    calls[i].done.fail(std::make_exception_ptr(UpdateDownloadException(message)));
  }
  void succeed(size_t i, fs::path path) { calls[i].done.complete(std::move(path)); }

  std::vector<Call> calls;

 private:
  Scheduler& clock_;
};

class DownloadNotifierTest : public ::testing::Test {
 protected:
  DownloadNotifierTest() {
    fetcher_ = std::make_shared<FakeFetcher>(clock_);
    UpdateDownloadNotifier::Ports ports;
    ports.scheduler = &clock_;
    ports.updates = &provider_;
    ports.sites = kSites;
    ports.downloader = [this]() -> Task<std::shared_ptr<UpdateFetcher>> {
      // The flag is read when the notifier asks for a downloader, so a test can set it after the
      // fixture has been built.
      co_return noDownloader_ ? nullptr : fetcher_;
    };
    notifier_ = std::make_unique<UpdateDownloadNotifier>(std::move(ports));
    notifier_->signalChanged().connect([this] { seen_.push_back(notifier_->state()); });
  }

  // The answer alone is not enough: the work it sets off waits on the virtual clock. runPending
  // carries that out without moving the time, so later advances still count from the same moment.
  void checkGives(std::optional<AppUpdate> update) {
    check_.answer(std::move(update));
    clock_.runPending();
  }

  // The order of these members matters. provider_ is built from check_, and destruction runs
  // backwards, so the notifier goes before the fetcher, provider and clock it uses.
  VirtualScheduler clock_;
  FakeCheck check_;
  AppUpdateProvider provider_{check_.check()};
  std::shared_ptr<FakeFetcher> fetcher_;
  bool noDownloader_ = false;
  std::unique_ptr<UpdateDownloadNotifier> notifier_;
  std::vector<UpdateFetch> seen_;
};

TEST_F(DownloadNotifierTest, TheFirstWatchStartsTheCheckAndAnUpdateWithAFileDownloads) {
  notifier_->watch();
  EXPECT_EQ(check_.runs, 1);
  EXPECT_EQ(notifier_->state(), UpdateFetch{});

  checkGives(withFile("2.5.0"));

  EXPECT_EQ(notifier_->state(), (UpdateFetch{FetchPhase::downloading, "2.5.0", std::nullopt}));
  ASSERT_EQ(fetcher_->calls.size(), 1u);
  EXPECT_EQ(fetcher_->calls[0].file, kFile);
  // The mirror link is made of the mirror address, /download/v, the version and the file name.
  EXPECT_EQ(fetcher_->calls[0].mirrorUrl,
            "https://mirror.vesk.test/releases/download/v2.5.0/Vesk-Dovi_amd64.deb");

  fetcher_->succeed(0, "/cache/dddddddddddddddd-Vesk-Dovi_amd64.deb");
  EXPECT_EQ(notifier_->state(),
            (UpdateFetch{FetchPhase::ready, "2.5.0",
                         fs::path("/cache/dddddddddddddddd-Vesk-Dovi_amd64.deb")}));
}

// Four outcomes start no download: no update at all, an update without a file, one for another
// platform, and one that names no platform.
TEST_F(DownloadNotifierTest, NothingToDownloadStaysIdle) {
  AppUpdate noFile = withFile("2.5.0");
  noFile.file.reset();
  AppUpdate otherPlatform = withFile("2.5.0");
  otherPlatform.platform = "ios";
  AppUpdate noPlatform = withFile("2.5.0");
  noPlatform.platform.reset();
  for (const auto& update :
       {std::optional<AppUpdate>{}, std::optional<AppUpdate>{noFile},
        std::optional<AppUpdate>{otherPlatform}, std::optional<AppUpdate>{noPlatform}}) {
    notifier_->watch();
    // If the provider already holds a value, no check is waiting, so a new one has to be started
    // for checkGives to answer. In the first round the check that watch() started is still open.
    if (provider_.value()) provider_.invalidate();
    checkGives(update);
    EXPECT_EQ(notifier_->state(), UpdateFetch{});
    EXPECT_TRUE(fetcher_->calls.empty());
  }
}

// The first attempt fails at 0 and the second starts at 30,000 ms. That one fails at once, so the
// third starts 120,000 ms later, at 150,000. Its failure is final. Each pause is tested one
// millisecond before its end and again at its end.
TEST_F(DownloadNotifierTest, RetriesAfter30And120SecondsThenFails) {
  notifier_->watch();
  checkGives(withFile("2.5.0"));

  fetcher_->fail(0);
  clock_.advance(29'999);
  EXPECT_EQ(fetcher_->calls.size(), 1u);
  clock_.advance(1);
  ASSERT_EQ(fetcher_->calls.size(), 2u);
  EXPECT_EQ(fetcher_->calls[1].atMs, 30'000);

  fetcher_->fail(1);
  clock_.advance(119'999);
  EXPECT_EQ(fetcher_->calls.size(), 2u);
  clock_.advance(1);
  ASSERT_EQ(fetcher_->calls.size(), 3u);
  // During the pauses and retries the state stays at downloading; failed is reported only when no
  // attempt is left.
  EXPECT_EQ(notifier_->state().phase, FetchPhase::downloading);

  fetcher_->fail(2);
  clock_.advance(1'000'000);
  EXPECT_EQ(fetcher_->calls.size(), 3u);
  EXPECT_EQ(notifier_->state(), (UpdateFetch{FetchPhase::failed, "2.5.0", std::nullopt}));
}

// The limit is 900,000 ms for a single attempt. At that point the notifier cancels the token, the
// fake fetcher turns this into an error, and the retry follows at 930,000 ms.
TEST_F(DownloadNotifierTest, AnAttemptIsCutAfter900Seconds) {
  notifier_->watch();
  checkGives(withFile("2.5.0"));

  clock_.advance(899'999);
  EXPECT_FALSE(fetcher_->calls[0].token.cancelled());
  clock_.advance(1);
  EXPECT_TRUE(fetcher_->calls[0].token.cancelled());
  // The cut attempt counts as a failure: the next one comes 30 s later.
  clock_.advance(30'000);
  EXPECT_EQ(fetcher_->calls.size(), 2u);
}

// Cancelling the old fetch makes it end with an error while the new one is already under way. That
// late error must not touch the state of 2.6.0 or start a retry of its own.
TEST_F(DownloadNotifierTest, ANewCheckCancelsTheRunningAttemptAndStartsOver) {
  notifier_->watch();
  checkGives(withFile("2.5.0"));
  provider_.invalidate();
  checkGives(withFile("2.6.0"));

  EXPECT_TRUE(fetcher_->calls[0].token.cancelled());
  ASSERT_EQ(fetcher_->calls.size(), 2u);
  EXPECT_EQ(notifier_->state(), (UpdateFetch{FetchPhase::downloading, "2.6.0", std::nullopt}));
  // The old attempt's end changes nothing and schedules no retry.
  clock_.advance(200'000);
  EXPECT_EQ(fetcher_->calls.size(), 2u);
  fetcher_->succeed(1, "/cache/new");
  EXPECT_EQ(notifier_->state().version, "2.6.0");
  EXPECT_EQ(notifier_->state().phase, FetchPhase::ready);
}

TEST_F(DownloadNotifierTest, ANewCheckDuringAPauseStopsTheRetries) {
  notifier_->watch();
  checkGives(withFile("2.5.0"));
  fetcher_->fail(0);
  provider_.invalidate();
  checkGives(std::nullopt);

  clock_.advance(500'000);
  EXPECT_EQ(fetcher_->calls.size(), 1u);
  EXPECT_EQ(notifier_->state(), UpdateFetch{});
  // 500 seconds is past the 30 and 120 second pauses but short of the 900 second limit, so a limit
  // timer left behind would still be counted here.
  EXPECT_EQ(clock_.pendingCount(), 0u);
}

// Having no downloader is not treated like a failed attempt: the state is failed straight away,
// and even 1,000 seconds later no fetch has been tried.
TEST_F(DownloadNotifierTest, NoDownloaderFailsAtOnce) {
  noDownloader_ = true;
  notifier_->watch();
  checkGives(withFile("2.5.0"));
  EXPECT_EQ(notifier_->state(), (UpdateFetch{FetchPhase::failed, "2.5.0", std::nullopt}));
  clock_.advance(1'000'000);
  EXPECT_TRUE(fetcher_->calls.empty());
}

TEST_F(DownloadNotifierTest, TheNotifiersEndCancelsTheRunningAttempt) {
  notifier_->watch();
  checkGives(withFile("2.5.0"));
  // This copy shares its state with the token that the notifier cancels, so it can still be asked
  // once the notifier is gone.
  CancelToken token = fetcher_->calls[0].token;
  notifier_.reset();
  EXPECT_TRUE(token.cancelled());
}

// ----- the notice

class FakeInstaller final : public UpdateInstaller {
 public:
  std::vector<ReadyPackage> calls;
  std::optional<Completer<InstallResult>> pending;
  // The result waits for the test, so the model can be examined while an installation is running.
  Task<InstallResult> install(ReadyPackage package) override {
    calls.push_back(package);
    pending.emplace();
    Completer<InstallResult> mine = *pending;
    co_return co_await mine;
  }
};

class NoticeModelTest : public ::testing::Test {
 protected:
  // The labels and snacks are compared with their English texts, and the language is shared by the
  // whole process, so it is set before every test.
  void SetUp() override { AppLangTestAccess::set(AppLang::en); }

  // The ports point at members of the fixture, so a test can drop a model or make several in turn
  // while the provider and the download keep their state.
  std::unique_ptr<UpdateNoticeModel> makeModel(std::string platform = "linux") {
    UpdateNoticeModel::Ports ports;
    ports.updates = &provider_;
    ports.downloads = &notifier_;
    ports.installer = &installer_;
    ports.lifecycle = &lifecycle_;
    ports.scheduler = &clock_;
    ports.platform = std::move(platform);
    ports.sites = kSites;
    ports.opener = [this](std::string link) -> Task<bool> {
      opened_.push_back(link);
      // The link is recorded before the throw, so an attempt that fails this way still shows up in
      // opened_.
      if (openerThrows_) throw std::runtime_error("no handler");
      co_return openerOpens_;
    };
    ports.snack = [this](const std::string& text) { snacks_.push_back(text); };
    return std::make_unique<UpdateNoticeModel>(std::move(ports));
  }

  // Passes through the unfocused state first, so that the second call is a real change even when
  // the window already had the focus.
  void resume() {
    lifecycle_.windowChanged({.shown = true, .focused = false});
    lifecycle_.windowChanged({.shown = true, .focused = true});
  }

  VirtualScheduler clock_;
  Lifecycle lifecycle_{clock_};
  FakeCheck check_;
  AppUpdateProvider provider_{check_.check()};
  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>(clock_);
  // The ports have to be filled in before the notifier exists, hence the function that is called
  // on the spot. It uses clock_, provider_ and fetcher_, which must therefore be declared above
  // it.
  UpdateDownloadNotifier notifier_{[this] {
    UpdateDownloadNotifier::Ports p;
    p.scheduler = &clock_;
    p.updates = &provider_;
    p.sites = kSites;
    p.downloader = [this]() -> Task<std::shared_ptr<UpdateFetcher>> { co_return fetcher_; };
    return p;
  }()};
  FakeInstaller installer_;
  std::vector<std::string> opened_;
  std::vector<std::string> snacks_;
  bool openerOpens_ = true;
  bool openerThrows_ = false;
};

// Making the model is enough to start the check. The notice stays hidden while the package
// downloads and appears once it can be installed.
TEST_F(NoticeModelTest, HiddenWhileCheckingOrDownloadingThenReady) {
  auto model = makeModel();
  EXPECT_EQ(check_.runs, 1);
  EXPECT_FALSE(model->shown());

  check_.answer(withFile("2.5.0"));
  clock_.runPending();
  EXPECT_FALSE(model->shown()) << "hidden while the package downloads";

  fetcher_->succeed(0, "/cache/pkg.deb");
  ASSERT_TRUE(model->shown());
  EXPECT_EQ(*model->shown(), (UpdateNoticeModel::Shown{"2.5.0", true}));
  EXPECT_EQ(UpdateNoticeModel::label(*model->shown()), "Install update");
  EXPECT_EQ(UpdateNoticeModel::accessibleName(*model->shown()),
            "Install the update to version 2.5.0");
}

// Read the moment a check ends, before the download has moved on to the new version: the
// package at hand is of the older one.
TEST_F(NoticeModelTest, ADownloadOfAnotherVersionIsNeverReady) {
  std::vector<std::optional<UpdateNoticeModel::Shown>> seen;
  std::unique_ptr<UpdateNoticeModel> model;
  // This is connected before the model exists, which is why the pointer is tested. It notes what
  // the notice would show at the very moment the provider changes.
  provider_.signalChanged().connect([&] {
    if (model) seen.push_back(model->shown());
  });
  model = makeModel();
  check_.answer(withFile("2.5.0"));
  clock_.runPending();
  fetcher_->succeed(0, "/cache/pkg.deb");
  ASSERT_TRUE(model->shown() && model->shown()->ready);
  // Drops what was noted for 2.5.0, so that front() below is the first reading after the new
  // check.
  seen.clear();
  provider_.invalidate();
  check_.answer(withFile("2.6.0"));
  clock_.runPending();
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.front());
  // The update is known to be 2.6.0 while the package at hand is still 2.5.0. If ready were true
  // here, a press would install the old package under the new number.
  EXPECT_EQ(*seen.front(), (UpdateNoticeModel::Shown{"2.6.0", false}));
}

TEST_F(NoticeModelTest, WithoutAVerifiedDownloadItOffersTheLink) {
  struct Row {
    const char* platform;
    bool opens;
    bool throws;
    const char* snack;
  };
  // The package type changes the command in the snack but not the link that is opened. An opener
  // that throws is treated like one that answers false: the last row has opens set to true and
  // still gives the failure text.
  const Row rows[] = {
      {"linux", true, false,
       "Downloading version 2.5.0. Install it: sudo apt install ./Vesk-Dovi_amd64.deb"},
      {"linux_rpm", true, false,
       "Downloading version 2.5.0. Install it: sudo dnf install ./Vesk-Dovi.x86_64.rpm"},
      {"linux", false, false,
       "Couldn't open the link. Download the new version at https://download.vesk.test/dovi/"},
      {"linux", true, true,
       "Couldn't open the link. Download the new version at https://download.vesk.test/dovi/"},
  };
  AppUpdate noFile = withFile("2.5.0");
  noFile.file.reset();
  // The check is finished before any model exists, so each model in the loop starts from the value
  // the provider already holds.
  provider_.watch();
  check_.answer(noFile);
  clock_.runPending();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.snack);
    openerOpens_ = r.opens;
    openerThrows_ = r.throws;
    opened_.clear();
    snacks_.clear();
    auto model = makeModel(r.platform);
    clock_.runPending();
    ASSERT_TRUE(model->shown());
    EXPECT_EQ(UpdateNoticeModel::label(*model->shown()), "Please update the app");
    EXPECT_EQ(UpdateNoticeModel::accessibleName(*model->shown()),
              "Please update the app to version 2.5.0");

    model->press();

    EXPECT_EQ(opened_,
              (std::vector<std::string>{"https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb"}));
    EXPECT_EQ(snacks_, (std::vector<std::string>{r.snack}));
  }
}

// The third failure ends the retries. The notice then appears without being ready, so a press
// leads to the link although the update does have a file.
TEST_F(NoticeModelTest, AFailedDownloadOffersTheLinkToo) {
  auto model = makeModel();
  check_.answer(withFile("2.5.0"));
  clock_.runPending();
  fetcher_->fail(0);
  clock_.advance(30'000);
  fetcher_->fail(1);
  clock_.advance(120'000);
  fetcher_->fail(2);
  ASSERT_TRUE(model->shown());
  EXPECT_FALSE(model->shown()->ready);
}

TEST_F(NoticeModelTest, InstallResultsAndOneInstallationAtATime) {
  struct Row {
    InstallResult result;
    const char* snack;
  };
  const Row rows[] = {
      {InstallResult::started, "Version 2.5.0 is installed. The app is restarting."},
      {InstallResult::cancelled, "Installation cancelled. Tap “Install update” when it suits you."},
      {InstallResult::failed,
       "Couldn't install the update. Download the new version at https://download.vesk.test/dovi/"},
  };
  auto model = makeModel();
  check_.answer(withFile("2.5.0"));
  clock_.runPending();
  fetcher_->succeed(0, "/cache/pkg.deb");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.snack);
    snacks_.clear();
    installer_.calls.clear();
    model->press();
    // The fake installer has not answered yet, so a model that let this press through would show
    // two calls below.
    model->press();  // ignored while the first runs
    EXPECT_TRUE(model->installing());
    ASSERT_EQ(installer_.calls.size(), 1u);
    EXPECT_EQ(installer_.calls[0].path, fs::path("/cache/pkg.deb"));
    EXPECT_EQ(installer_.calls[0].file, kFile);
    // Completing resumes the waiting press at once, so the mark and the snack can be checked
    // without running the clock.
    installer_.pending->complete(r.result);
    EXPECT_FALSE(model->installing());
    EXPECT_EQ(snacks_, (std::vector<std::string>{r.snack}));
  }
  // A thrown failure clears the mark and says nothing.
  snacks_.clear();
  model->press();
  installer_.pending->fail(std::make_exception_ptr(std::runtime_error("broken")));
  EXPECT_FALSE(model->installing());
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(NoticeModelTest, AResultAfterTheNoticeWentShowsNothing) {
  auto model = makeModel();
  check_.answer(withFile("2.5.0"));
  clock_.runPending();
  fetcher_->succeed(0, "/cache/pkg.deb");
  model->press();
  // The model goes while its installation is still waiting. The snack port belongs to the fixture
  // and outlives it, so a message sent after this point would be recorded.
  model.reset();
  installer_.pending->complete(InstallResult::failed);
  EXPECT_TRUE(snacks_.empty());
}

// Six hours are 21,600,000 ms. A resume one millisecond earlier starts no check, and one at the
// full time does.
TEST_F(NoticeModelTest, AResumeChecksAgainAfterSixHours) {
  auto model = makeModel();
  check_.answer(std::nullopt);
  clock_.runPending();
  EXPECT_EQ(check_.runs, 1);

  clock_.advance(21'599'999);
  resume();
  EXPECT_EQ(check_.runs, 1);

  clock_.advance(1);
  resume();
  EXPECT_EQ(check_.runs, 2);
  // The time counts from that check.
  check_.answer(std::nullopt);
  clock_.advance(21'599'999);
  resume();
  EXPECT_EQ(check_.runs, 2);
}

TEST_F(NoticeModelTest, TheLastValueStaysShownWhileARecheckRuns) {
  AppUpdate noFile = withFile("2.5.0");
  noFile.file.reset();
  auto model = makeModel();
  check_.answer(noFile);
  clock_.runPending();
  ASSERT_TRUE(model->shown());
  // This starts a check that is never answered. The notice must go on showing the earlier value
  // and not vanish until the result comes.
  provider_.invalidate();
  EXPECT_TRUE(model->shown());
}

// ----- the installer's decisions (the real programs run in the integration suite)

// The warnings of the default log domain while it lives.
class WarningLog {
 public:
  WarningLog() {
    // The null domain is GLib's default one. The fatal and recursion flags are in the mask so that
    // a warning carrying them gets here too. The handler is a plain C callback, so the object is
    // passed as user data and must stay at the same address while registered.
    id_ = g_log_set_handler(
        nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
          static_cast<WarningLog*>(self)->lines.emplace_back(message);
        },
        this);
  }
  // Without this GLib would go on calling the handler with a pointer to a dead object.
  ~WarningLog() { g_log_remove_handler(nullptr, id_); }
  std::vector<std::string> lines;

 private:
  guint id_ = 0;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the Xs, so it needs an array it can change, not a string
    // literal.
    char pattern[] = "/tmp/vesk-installer-unit-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // The app's own folder, as the downloader leaves it.
    updates_ = dir_ / "cache" / "vesk-dovi" / "updates";
    fs::create_directories(updates_);
    ::chmod(updates_.c_str(), 0700);
    package_ = updates_ / "dddddddddddddddd-Vesk-Dovi_amd64.deb";
    bytes_ = std::string(5000, 'p');
    std::ofstream(package_, std::ios::binary) << bytes_;
    ::chmod(package_.c_str(), 0644);
    // The digest and size are those of the bytes just written, so the package passes until a test
    // spoils it.
    file_ = UpdateFile{"Vesk-Dovi_amd64.deb", sha256Hex(bytes_), 5000};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // All runs through this installer end with the given status. The commands are recorded instead
  // of started, and leaving the app is merely counted, so the test process lives on.
  LinuxUpdateInstaller installer(int status) {
    LinuxUpdateInstaller::Ports ports;
    ports.scheduler = &clock_;
    ports.updatesDir = updates_;
    ports.run = [this, status](std::vector<std::string> argv) -> Task<int> {
      runs_.push_back(argv);
      co_return status;
    };
    ports.startDetached = [this](const std::vector<std::string>& argv) {
      detached_.push_back(argv);
      return true;
    };
    ports.exitApp = [this] { ++exits_; };
    return LinuxUpdateInstaller(std::move(ports));
  }

  // The fakes answer at once, so the installation must be complete without any clock step. The
  // installer is destroyed on return, while the timer for the app's end may still be waiting on
  // clock_; that timer can't depend on the installer.
  InstallResult install(int status) {
    auto i = installer(status);
    auto done = launch(i.install({package_, file_}));
    EXPECT_TRUE(done.isCompleted());
    return *done.peek();
  }

  // Starts again in a fresh folder, with nothing run yet.
  void startOver() {
    // SetUp makes a new folder and sets package_ again, which also undoes a row that pointed it
    // elsewhere.
    TearDown();
    SetUp();
    runs_.clear();
  }

  // Installs a package that must be refused: it fails, nothing runs as root, and the one
  // warning (empty when there is not exactly one) says why.
  std::string refusal() {
    // The handler must be in place before the installation runs, or the warning would be missed.
    WarningLog log;
    EXPECT_EQ(install(0), InstallResult::failed);
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(log.lines.size(), 1u);
    return log.lines.size() == 1 ? log.lines[0] : std::string();
  }

  VirtualScheduler clock_;
  fs::path dir_;
  fs::path updates_;
  fs::path package_;
  std::string bytes_;
  UpdateFile file_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::vector<std::string>> detached_;
  int exits_ = 0;
};

// Of these statuses only 0 counts as started, and only then is the relaunch command issued. 126
// and 127 count as cancelled by the user; the others, -1 included, are failures.
TEST_F(InstallerTest, ExitStatusTable) {
  struct Row {
    int status;
    InstallResult result;
  };
  const Row rows[] = {{0, InstallResult::started},     {1, InstallResult::failed},
                      {126, InstallResult::cancelled}, {127, InstallResult::cancelled},
                      {2, InstallResult::failed},      {-1, InstallResult::failed}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    runs_.clear();
    detached_.clear();
    EXPECT_EQ(install(r.status), r.result);
    EXPECT_EQ(
        runs_,
        (std::vector<std::vector<std::string>>{
            {"/usr/bin/pkexec", "/usr/lib/vesk-sarn/runtime/vesk-update", package_.string()}}));
    EXPECT_EQ(detached_.size(), r.status == 0 ? 1u : 0u);
  }
}

TEST_F(InstallerTest, AStartedInstallRelaunchesAndEndsTheApp300msLater) {
  EXPECT_EQ(install(0), InstallResult::started);
  // The shell takes the argument after the script as $0, so the program's path is not pasted into
  // the script and needs no quoting there. The two second sleep outlasts the 300 ms until the app
  // ends, so the new copy starts after the old one has gone.
  EXPECT_EQ(detached_,
            (std::vector<std::vector<std::string>>{
                {"/bin/sh", "-c", "sleep 2; exec \"$0\"", "/usr/lib/vesk-sarn/vesk-sarn"}}));
  clock_.advance(299);
  EXPECT_EQ(exits_, 0);
  clock_.advance(1);
  EXPECT_EQ(exits_, 1);
}

TEST_F(InstallerTest, APackageThatNoLongerPassesIsNeverHandedToRoot) {
  struct Row {
    const char* name;
    std::function<void()> spoil;
  };
  // Each row breaks one condition. "Changed" keeps the length of 5000 bytes, so just the digest
  // can reveal it, while "grown" makes the file 5001 bytes long. The two modes add write
  // permission for the group and for others to the usual 0644.
  const Row rows[] = {
      {"swapped for a link",
       [&] {
         // Each row runs in a fresh folder.
         fs::rename(package_, updates_ / "elsewhere.deb");
         fs::create_symlink(updates_ / "elsewhere.deb", package_);
       }},
      {"changed", [&] { std::ofstream(package_, std::ios::binary) << std::string(5000, 'q'); }},
      {"grown", [&] { std::ofstream(package_, std::ios::app) << "x"; }},
      {"writable by the group", [&] { ::chmod(package_.c_str(), 0664); }},
      {"writable by others", [&] { ::chmod(package_.c_str(), 0646); }},
      {"a folder",
       [&] {
         fs::remove(package_);
         fs::create_directory(package_);
       }},
      {"gone", [&] { fs::remove(package_); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    startOver();
    r.spoil();
    EXPECT_EQ(install(0), InstallResult::failed);
    EXPECT_TRUE(runs_.empty());
  }
  // A relative path is refused too.
  startOver();
  auto i = installer(0);
  auto done = launch(i.install({"relative.deb", file_}));
  EXPECT_EQ(*done.peek(), InstallResult::failed);
  EXPECT_TRUE(runs_.empty());
}

// Root reads whatever the path names, so every folder on the app's part of it must be the
// real one: a link at any of them (the package still verifies through it) is refused, and
// the refusal says why.
TEST_F(InstallerTest, APackageReachedThroughALinkOrOutsideTheFolderIsNeverHandedToRoot) {
  // Each row runs in a fresh folder, so the paths are taken when it runs.
  auto outside = [&] { return dir_ / "outside"; };
  auto cache = [&] { return dir_ / "cache"; };
  // The real folder goes elsewhere with all below it, and a link takes its place.
  auto linked = [&](const fs::path& real) {
    // Moving the folder and linking to it keeps the package readable at its old path with the
    // right digest, so the link itself has to be the ground for refusal.
    fs::rename(real, outside());
    fs::create_symlink(outside(), real);
  };
  struct Row {
    const char* name;
    std::function<void()> spoil;
    // A function and not a text, because startOver() changes the paths after this table has been
    // built.
    std::function<std::string()> why;
  };
  const Row rows[] = {
      {"a linked updates folder", [&] { linked(updates_); },
       [&] { return updates_.string() + " is a link or not a folder"; }},
      {"a linked app folder", [&] { linked(cache() / "vesk-dovi"); },
       [&] { return (cache() / "vesk-dovi").string() + " is a link or not a folder"; }},
      {"a linked cache folder", [&] { linked(cache()); },
       [&] { return cache().string() + " is a link or not a folder"; }},
      {"a copy in another folder",
       [&] {
         fs::create_directories(outside());
         ::chmod(outside().c_str(), 0700);
         // The copy has the same bytes and lies in a folder of mode 0700, which leaves its place
         // as the one thing wrong with it.
         fs::copy_file(package_, outside() / package_.filename());
         package_ = outside() / package_.filename();
       },
       [] { return std::string("not in the app's updates folder"); }},
      {"a path that only leads into the folder",
       [&] { package_ = updates_ / ".." / "updates" / package_.filename(); },
       [] { return std::string("not in the app's updates folder"); }},
      {"gone", [&] { fs::remove(package_); }, [] { return std::string("the file is missing"); }},
      {"a link",
       [&] {
         fs::rename(package_, updates_ / "elsewhere.deb");
         fs::create_symlink(updates_ / "elsewhere.deb", package_);
       },
       [] { return std::string("the file is a link"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    startOver();
    r.spoil();
    const std::string warning = refusal();
    EXPECT_TRUE(warning.starts_with("update install refused: ")) << warning;
    EXPECT_NE(warning.find(r.why()), std::string::npos) << warning;
  }
}

// The two faults are treated differently: a mode that is too open is corrected to 0700 and the
// installation goes on, while a wrong owner stops it.
TEST_F(InstallerTest, AnUpdatesFolderOpenToOthersIsMadePrivateOneOfAnotherOwnerIsRefused) {
  ::chmod(updates_.c_str(), 0755);
  EXPECT_EQ(install(0), InstallResult::started);
  struct stat st {};
  ASSERT_EQ(::stat(updates_.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits besides the permissions, so none of those
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Skipping ends the test here, so without root the part above has run and been checked but the
  // result still reads as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  for (int up : {0, 1}) {  // the updates folder, then the app's folder
    startOver();
    const fs::path folder = up ? updates_.parent_path() : updates_;
    SCOPED_TRACE(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::string warning = refusal();
    EXPECT_NE(warning.find(folder.string() + " does not belong to the user"), std::string::npos)
        << warning;
  }
}

// The bytes and the mode stay as SetUp left them, so the owner is the only difference from a
// package that installs.
TEST_F(InstallerTest, AFileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(package_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(install(0), InstallResult::failed);
  EXPECT_TRUE(runs_.empty());
}

}  // namespace
}  // namespace vesk::update
