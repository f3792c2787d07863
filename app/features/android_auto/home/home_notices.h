// The home screen's notice ports on a notification center: taps, the held tap, attaching the
// signed-in account, the permission question and the poll on return to the foreground.
#pragma once

#include "features/android_auto/home/auto_home_state.h"

namespace vesk {

class NotificationCenter;

// `center` outlives the screen (the app's lives for the run).
void bindHomeNotices(AutoHomeState::Ports& ports, NotificationCenter& center);

}  // namespace vesk
