/*
 * Works out what the update notice offers and carries out a press on it. The state is not stored:
 * shown() derives it each time from the update and download providers, whose change signals are
 * passed on as the model's own. A press starts a coroutine that either installs the ready package
 * or opens the download address, then reports by a short message. Such a coroutine may outlive the
 * model, so it works on copies and on the shared Alive block instead of the model itself.
 */
#include "features/update/update_notice_model.h"

#include <glib.h>

#include "core/async/scheduler.h"
#include "core/i18n/tr.h"
#include "features/update/update_check.h"
#include "features/update/update_download_notifier.h"
#include "features/update/update_installer.h"

namespace vesk::update {

// Shared by the model and its running coroutines. The model's destructor clears alive, after which
// a finishing coroutine can still reset installing, but its message is dropped.
struct UpdateNoticeModel::Alive {
  bool alive = true;
  bool installing = false;
  std::function<void(const std::string&)> snack;

  void show(const std::string& text) {
    if (alive && snack) snack(text);
  }
};

namespace {

std::string downloadedText(const std::string& version, const std::string& command,
                           std::string_view package) {
  // The command must end where the file name begins: "sudo apt install ./" and the package name
  // join into one path. The "./" makes apt and dnf take a local file rather than a package from a
  // repository.
  const std::string tail = command + std::string(package);
  return tr("Загружается версия " + version + ". Установите её: " + tail,
            "Downloading version " + version + ". Install it: " + tail,
            "正在下载版本 " + version + "。安装方法：" + tail);
}

std::string notOpenedText(const std::string& folder) {
  return tr("Не удалось открыть ссылку. Скачайте новую версию по адресу " + folder,
            "Couldn't open the link. Download the new version at " + folder,
            "无法打开链接。请从以下地址下载新版本：" + folder);
}

std::string installText(InstallResult result, const std::string& version,
                        const std::string& folder) {
  switch (result) {
    case InstallResult::started:
      return tr("Версия " + version + " установлена. Приложение перезапускается.",
                "Version " + version + " is installed. The app is restarting.",
                "版本 " + version + " 已安装。应用正在重新启动。");
    case InstallResult::cancelled:
      return tr("Установка отменена. Нажмите «Установить обновление», когда будет удобно.",
                "Installation cancelled. Tap “Install update” when it suits you.",
                "安装已取消。方便时请点击“安装更新”。");
    // Both outcomes share the text below, which sends the user to the download folder.
    case InstallResult::needsPermission:
    case InstallResult::failed:
      break;
  }
  return tr("Не удалось установить обновление. Скачайте новую версию по адресу " + folder,
            "Couldn't install the update. Download the new version at " + folder,
            "无法安装更新。请从以下地址下载新版本：" + folder);
}

}  // namespace

UpdateNoticeModel::UpdateNoticeModel(Ports ports)
    : ports_(std::move(ports)), alive_(std::make_shared<Alive>()) {
  if (!ports_.scheduler) ports_.scheduler = &MainLoopScheduler::instance();
  alive_->snack = ports_.snack;
  // Creation counts as a check, so the first resume that can start another comes at least 6 h
  // later.
  lastCheckMs_ = ports_.scheduler->nowMs();
  if (ports_.lifecycle) {
    lifecycle_ = ports_.lifecycle->onStateChanged([this](AppState state) {
      if (state == AppState::kResumed) onResume();
    });
  }
  if (ports_.updates) {
    // Connected before watch(), so a change emitted during that call is not missed; the downloads
    // below follow the same order.
    updates_ = ports_.updates->signalChanged().connect([this] { changed_.emit(); });
    ports_.updates->watch();
  }
  if (ports_.downloads) {
    downloads_ = ports_.downloads->signalChanged().connect([this] { changed_.emit(); });
    ports_.downloads->watch();
  }
}

UpdateNoticeModel::~UpdateNoticeModel() {
  alive_->alive = false;
  updates_.disconnect();
  downloads_.disconnect();
}

void UpdateNoticeModel::onResume() {
  const int64_t now = ports_.scheduler->nowMs();
  // An early return leaves the stored time alone. Resumes after 2 h and 5 h do nothing, and one
  // after 6 h still counts from the last check, not from those resumes.
  if (now - lastCheckMs_ < kRecheckMs) return;
  lastCheckMs_ = now;
  if (ports_.updates) ports_.updates->invalidate();
}

std::optional<UpdateNoticeModel::Shown> UpdateNoticeModel::shown() const {
  // The provider's value has two layers, and the notice stays hidden when either the outer or the
  // inner one is empty.
  if (!ports_.updates || !ports_.updates->value() || !*ports_.updates->value()) {
    return std::nullopt;
  }
  const AppUpdate& update = **ports_.updates->value();
  bool ready = false;
  if (ports_.downloads) {
    const UpdateFetch& fetch = ports_.downloads->state();
    // Only a download of the offered version matters. With 1.4.0 on offer, fetching 1.4.0 hides
    // the notice, while fetching 1.3.0 leaves it shown as not ready.
    if (fetch.phase == FetchPhase::downloading && fetch.version == update.version) {
      return std::nullopt;
    }
    ready = fetch.phase == FetchPhase::ready && fetch.version == update.version && fetch.path;
  }
  return Shown{update.version, ready};
}

std::string UpdateNoticeModel::label(const Shown& shown) {
  return shown.ready ? tr("Установить обновление", "Install update", "安装更新")
                     : tr("Пожалуйста, обновите приложение", "Please update the app", "请更新应用");
}

std::string UpdateNoticeModel::accessibleName(const Shown& shown) {
  const std::string& v = shown.version;
  return shown.ready ? tr("Установить обновление до версии " + v,
                          "Install the update to version " + v, "安装更新到版本 " + v)
                     : tr("Пожалуйста, обновите приложение до версии " + v,
                          "Please update the app to version " + v, "请将应用更新到版本 " + v);
}

bool UpdateNoticeModel::installing() const { return alive_->installing; }

void UpdateNoticeModel::press() {
  auto shownNow = shown();
  if (!shownNow) return;
  // Copied, because the provider's value may change while the coroutine runs. The dereference
  // holds since shown() has just found a value.
  const AppUpdate update = **ports_.updates->value();
  const std::string folder = ports_.sites.folder;
  auto alive = alive_;

  // A ready package without its hash and size, or without an installer, falls through to opening
  // the link. Ready also implies that the downloads port and the path used below are present.
  if (shownNow->ready && update.file && ports_.installer) {
    if (alive->installing) return;
    // Set before the coroutine starts, so a second press during the install returns above.
    alive->installing = true;
    ReadyPackage package{*ports_.downloads->state().path, *update.file};
    // The lambda captures nothing and takes all it needs by value: parameters are kept in the
    // coroutine's frame, whereas captures would vanish with the lambda when press() returns.
    auto run = [](std::shared_ptr<Alive> alive, UpdateInstaller* installer, ReadyPackage package,
                  std::string version, std::string folder) -> Task<void> {
      std::optional<InstallResult> result;
      try {
        result = co_await installer->install(std::move(package));
      } catch (const std::exception& e) {
        g_warning("update install: %s", e.what());
      }
      // Reached after a caught exception too, so the next press can try again. In that case the
      // result is empty and the failure is only logged.
      alive->installing = false;
      if (result) alive->show(installText(*result, version, folder));
    };
    spawn(run(alive, ports_.installer, std::move(package), update.version, folder),
          "installing the update");
    return;
  }

  auto run = [](std::shared_ptr<Alive> alive, LinkOpener opener, std::string url,
                std::string version, std::string platform, std::string folder) -> Task<void> {
    bool opened = false;
    try {
      opened = opener && co_await opener(url);
    } catch (const std::exception& e) {
      g_debug("update link: %s", e.what());
    }
    // An empty opener, a false answer and a caught exception all end here with the folder's
    // address.
    if (!opened) {
      alive->show(notOpenedText(folder));
    } else if (platform == "linux_rpm") {
      // The package names here and below repeat those in kPackages and must change together with
      // them.
      alive->show(downloadedText(version, "sudo dnf install ./", "Vesk-Dovi.x86_64.rpm"));
    } else {
      alive->show(downloadedText(version, "sudo apt install ./", "Vesk-Dovi_amd64.deb"));
    }
  };
  spawn(run(alive, ports_.opener, update.url, update.version, ports_.platform, folder),
        "opening the update link");
}

}  // namespace vesk::update
