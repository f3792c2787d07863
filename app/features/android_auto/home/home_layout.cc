/*
 * Decides sizes, texts and control states for the home screen from plain arguments, with no stored
 * state. The compact decision comes first, as its result is an argument of the button size, the
 * narrow controls and the action row. The button and action rules read small input structs in
 * which an unread status is none, and none satisfies no comparison with a concrete status. Texts
 * are picked at call time, so they have to be asked for again after a language change.
 */
#include "features/android_auto/home/home_layout.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/i18n/tr.h"

namespace vesk::home_layout {

bool isCompact(double width, double height, double textScale) {
  // True above a scale of 1.25; exactly 1.25 gives 20 and is not large.
  const bool largeText = 16.0 * textScale > 20.0;
  // The shorter side must be under 600 in every case. A 400 by 800 window is not compact at scale
  // 1, but is at 1.3, where the text reaches 20.8.
  return std::min(width, height) < 600 && (width < 375 || height < 720 || largeText);
}

int statusLineHeight(double textScale) {
  // Adding 0.5 before the cast rounds to the nearest pixel. Scale 1 gives 39, raised to the
  // minimum of 40; scale 2 gives 78.
  return static_cast<int>(std::max(40.0, 2.6 * 15.0 * textScale) + 0.5);
}

std::string statusText(std::optional<AutoStatus> status, bool gettingSettings) {
  if (!status) {
    return tr("Проверяем статус VPN…", "Checking the VPN status…", "正在检查 VPN 状态…");
  }
  switch (*status) {
    case AutoStatus::connected:
      return tr("VPN включён", "VPN is on", "VPN 已开启");
    case AutoStatus::connecting:
      return gettingSettings
                 ? tr("Получаем настройки…", "Getting settings…", "正在获取设置…")
                 : tr("Запускаем подключение…", "Starting the connection…", "正在启动连接…");
    case AutoStatus::disconnecting:
      return tr("Отключаемся…", "Disconnecting…", "正在断开…");
    case AutoStatus::disconnected:
      return tr("VPN выключен", "VPN is off", "VPN 已关闭");
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn about a status that is not handled.
  return {};
}

std::string statusName(std::optional<AutoStatus> status) {
  return status ? std::string(autoStatusName(*status)) : "unknown";
}

int autoButtonSize(bool compact, double width, double height) {
  if (!compact) return kButtonSize;
  // The tighter side wins: at 360 by 700 the height gives 182 and the width 208.8, so the size is
  // 182.
  return static_cast<int>(std::lround(std::min(0.26 * height, 0.58 * width)));
}

bool controlsCompact(double availableHeight, bool compact) {
  // Under 320 the controls are narrow in any window; from 320 up to 490 they are narrow just in a
  // compact one.
  return availableHeight < 320 || (compact && availableHeight < 490);
}

int advancedButtonSize(double availableHeight) {
  // A height of 400 gives 112. The lower bound of 48 holds below about 171 and the upper bound of
  // 150 above about 536.
  return static_cast<int>(std::lround(std::clamp(0.28 * availableHeight, 48.0, 150.0)));
}

bool connectEnabledFull(const ButtonInputs& in) {
  const bool waiting =
      !in.status || *in.status == AutoStatus::connecting || *in.status == AutoStatus::disconnecting;
  if (waiting || in.leaving) return false;
  // Being busy does not block the button while connected, so it still takes a press during a
  // hand-over or renewal.
  return !in.busy || in.status == AutoStatus::connected;
}

bool connectEnabledSimple(const ButtonInputs& in) {
  // Unlike the full layout, this one takes a press while connecting and ignores busy.
  return !in.leaving && in.status && *in.status != AutoStatus::disconnecting;
}

bool showCancel(const ActionInputs& in) { return in.status == AutoStatus::connecting; }

bool showTryAgain(const ActionInputs& in) {
  return !showCancel(in) && in.failureShown && in.retry && in.status == AutoStatus::disconnected &&
         !in.busy;
}

bool showSupportContact(const ActionInputs& in) { return !showCancel(in) && in.failureShown; }

bool showCopyCode(const ActionInputs& in) {
  return !showCancel(in) && in.failureShown && in.hasCode;
}

bool actionRowLeftOut(const ActionInputs& in, bool compact, bool advanced) {
  // A failure with neither a retry nor a code does not keep the row, even though
  // showSupportContact is true for it. The condition matches actionAreaShowsActions and the two
  // should change together.
  const bool needed =
      in.status == AutoStatus::connecting || (in.failureShown && (in.retry || in.hasCode));
  return compact && !advanced && !needed;
}

bool actionAreaShowsActions(const ActionInputs& in) {
  return in.status == AutoStatus::connecting || (in.failureShown && (in.retry || in.hasCode));
}

bool simpleShowsTerm(bool endsSoon, bool inactiveTerm) { return endsSoon || inactiveTerm; }

std::string networkBadgeText(const std::optional<std::string>& transport) {
  if (!transport) {
    return tr("Определяем сеть…", "Identifying network…", "正在识别网络…");
  }
  // U+2011 is a non-breaking hyphen, which keeps the name from wrapping in the badge.
  if (*transport == "wifi") return "Wi\u2011Fi";
  if (*transport == "cellular") return tr("Мобильная сеть", "Mobile network", "移动网络");
  if (*transport == "ethernet") return "Ethernet";
  return tr("Текущая сеть", "Current network", "当前网络");
}

std::string emptyRoutesText(ContainersSupported supported, bool lastRefreshFailed,
                            bool hasSnapshot) {
  // The order sets the priority: lack of support outranks a failed refresh, which outranks a
  // snapshot that has not come yet.
  if (supported == ContainersSupported::no) {
    return tr("Расширенный режим недоступен для этой установки.",
              "Advanced Mode is unavailable for this installation.", "此安装不支持高级模式。");
  }
  if (lastRefreshFailed) {
    return tr("Не удалось обновить маршруты.", "Could not refresh routes.", "无法刷新线路。");
  }
  if (!hasSnapshot) return tr("Ищем маршруты…", "Finding routes…", "正在查找线路…");
  return tr("Для этой сети пока нет доступных серверов.",
            "No available servers for this network yet.", "此网络暂无可用服务器。");
}

std::vector<std::string> routeNames(const std::vector<std::string>& countries) {
  std::map<std::string, int> total;
  for (const auto& name : countries) ++total[name];
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  out.reserve(countries.size());
  for (const auto& name : countries) {
    if (total[name] < 2) {
      out.push_back(name);
    } else {
      // The total is counted first, so the first of several equal names is numbered too: Germany,
      // France, Germany become "Germany · 1", "France", "Germany · 2". Order and length stay those
      // of the input, so an index still finds its route.
      out.push_back(name + " \u00B7 " + std::to_string(++seen[name]));
    }
  }
  return out;
}

bool routeTapsEnabled(bool busy, bool snapshotFresh, std::optional<AutoStatus> status) {
  return !busy && snapshotFresh &&
         (status == AutoStatus::connected || status == AutoStatus::disconnected);
}

}  // namespace vesk::home_layout
