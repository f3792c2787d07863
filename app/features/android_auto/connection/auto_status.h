// The tunnel's status as the app sees it, and the haptic cues of the connect button.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

// Declaration order is part of the contract; the member names are what other parts send and
// show.
enum class AutoStatus { connected, connecting, disconnected, disconnecting };

std::string_view autoStatusName(AutoStatus status);
// Exact match of a member name; none otherwise.
std::optional<AutoStatus> autoStatusByName(std::string_view name);

enum class ConnectionHaptic { connect, hold, shortTap, stop };

std::string_view connectionHapticName(ConnectionHaptic cue);

}  // namespace vesk
