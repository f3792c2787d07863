/*
 * Fills the home state's notice ports with closures that forward to one notification center and
 * translate its tap type. The closures hold a bare pointer to the center, so it must live as long
 * as the ports can be called.
 */
#include "features/android_auto/home/home_notices.h"

#include "features/notifications/notification_center.h"

namespace vesk {
namespace {

HomeNoticeTap homeTapOf(const NoticeTap& tap) { return HomeNoticeTap{tap.action, tap.url}; }

}  // namespace

void bindHomeNotices(AutoHomeState::Ports& ports, NotificationCenter& center) {
  NotificationCenter* c = &center;
  ports.noticeTaps = [c](std::function<void(const HomeNoticeTap&)> listener) {
    return c->taps(
        [listener = std::move(listener)](const NoticeTap& tap) { listener(homeTapOf(tap)); });
  };
  ports.takePendingTap = [c]() -> std::optional<HomeNoticeTap> {
    auto tap = c->takePendingTap();
    if (!tap) return std::nullopt;
    return homeTapOf(*tap);
  };
  ports.attachNotices = [c](const AuthAuthenticated& auth) { c->attach(auth); };
  ports.askNotices = [c](const AuthAuthenticated& auth) -> Task<void> {
    // The captured pointer and the auth reference are both used before the first await.
    Task<void> asking = c->askOnce(AuthState(auth));
    co_await std::move(asking);
  };
  ports.pollNotices = [c] { c->pollNow(); };
}

}  // namespace vesk
