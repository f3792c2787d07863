// The home screen's layout decisions as plain functions of the state and the window, so they
// are tested without a display: the compact rule, the sizes of the connect button, the texts
// of the status line and the route panel, and which controls take input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/android_auto/connection/auto_status.h"
#include "features/android_auto/connection/route_containers.h"

namespace vesk::home_layout {

// The connect button's full size.
inline constexpr int kButtonSize = 264;

// A small window, or large text in a window that is not large: the controls shrink and the
// action row leaves the auto mode. `textScale`: the user's text scale (1 by default).
bool isCompact(double width, double height, double textScale);

// The height of the status line in logical pixels.
int statusLineHeight(double textScale);

// The status line's text (none: the status has not been read yet).
std::string statusText(std::optional<AutoStatus> status, bool gettingSettings);

// The status as the page frame names it: the status's own name, or "unknown".
std::string statusName(std::optional<AutoStatus> status);

// The connect button's size in the auto mode of the full layout.
int autoButtonSize(bool compact, double width, double height);
// The advanced mode, by the height left for the controls and the route panel.
bool controlsCompact(double availableHeight, bool compact);
int advancedButtonSize(double availableHeight);

// Whether the connect button takes a press.
struct ButtonInputs {
  std::optional<AutoStatus> status;
  bool busy = false;
  bool leaving = false;
};
bool connectEnabledFull(const ButtonInputs& in);
bool connectEnabledSimple(const ButtonInputs& in);

// The failure actions.
struct ActionInputs {
  std::optional<AutoStatus> status;
  bool busy = false;
  bool failureShown = false;
  bool retry = false;
  bool hasCode = false;
};
bool showCancel(const ActionInputs& in);
bool showTryAgain(const ActionInputs& in);
bool showSupportContact(const ActionInputs& in);
bool showCopyCode(const ActionInputs& in);
// The row's room under the button is left out in the compact auto mode when nothing needs it.
bool actionRowLeftOut(const ActionInputs& in, bool compact, bool advanced);
// In the narrow controls the 48-pixel area shows the action row instead of the status line.
bool actionAreaShowsActions(const ActionInputs& in);

// The simple layout shows the term and the renew button only when the term matters.
bool simpleShowsTerm(bool endsSoon, bool inactiveTerm);

// The route panel.
std::string networkBadgeText(const std::optional<std::string>& transport);
std::string emptyRoutesText(ContainersSupported supported, bool lastRefreshFailed,
                            bool hasSnapshot);
// Each name as listed: a name that occurs more than once gets " · " and its running number.
std::vector<std::string> routeNames(const std::vector<std::string>& countries);
bool routeTapsEnabled(bool busy, bool snapshotFresh, std::optional<AutoStatus> status);

}  // namespace vesk::home_layout
