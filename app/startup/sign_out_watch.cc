/*
 * Compares the session kind with the last one seen and acts only on the step into signed out. The
 * starting kind is read before the listener is connected, so a session already signed out at
 * creation triggers nothing.
 */
#include "startup/sign_out_watch.h"

#include "features/android_auto/connection/auto_vpn.h"
#include "features/notifications/notification_center.h"

namespace vesk {

SignOutWatch::SignOutWatch(SessionSource& session, std::function<AutoVpn&()> vpn,
                           std::function<NotificationCenter&()> notifications)
    : session_(session),
      vpn_(std::move(vpn)),
      notifications_(std::move(notifications)),
      last_(session.state().kind) {
  connection_ = session_.onChanged([this] { changed(); });
}

SignOutWatch::~SignOutWatch() { connection_.disconnect(); }

void SignOutWatch::changed() {
  const SessionKind now = session_.state().kind;
  // Initial to unauthenticated counts as well as authenticated to unauthenticated; a second
  // unauthenticated in a row does not.
  const bool becameSignedOut =
      now == SessionKind::kUnauthenticated && last_ != SessionKind::kUnauthenticated;
  last_ = now;
  if (!becameSignedOut) return;
  // spawn swallows the failure: a stop that fails leaves nothing for the gate to do.
  spawn(vpn_().stop(), "stopping the VPN after sign-out");
  notifications_().detach();
}

}  // namespace vesk
