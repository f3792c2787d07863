/*
 * Turns the connection enums into fixed names and reads a status back from its name. The reverse
 * lookup compares against the output of the forward switch, so each spelling exists in one place.
 */
#include "features/android_auto/connection/auto_status.h"

namespace vesk {

std::string_view autoStatusName(AutoStatus status) {
  switch (status) {
    case AutoStatus::connected:
      return "connected";
    case AutoStatus::connecting:
      return "connecting";
    case AutoStatus::disconnected:
      return "disconnected";
    case AutoStatus::disconnecting:
      return "disconnecting";
  }
  return "disconnected";
}

std::optional<AutoStatus> autoStatusByName(std::string_view name) {
  // This list is kept by hand: a status left out of it would still have a name but read back as
  // none.
  for (AutoStatus s : {AutoStatus::connected, AutoStatus::connecting, AutoStatus::disconnected,
                       AutoStatus::disconnecting}) {
    if (autoStatusName(s) == name) return s;
  }
  return std::nullopt;
}

std::string_view connectionHapticName(ConnectionHaptic cue) {
  switch (cue) {
    case ConnectionHaptic::connect:
      return "connect";
    case ConnectionHaptic::hold:
      return "hold";
    case ConnectionHaptic::shortTap:
      return "shortTap";
    case ConnectionHaptic::stop:
      return "stop";
  }
  return "connect";
}

}  // namespace vesk
