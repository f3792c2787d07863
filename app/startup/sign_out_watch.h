// Whenever the sign-in state becomes signed out, whatever screen is shown: the VPN is
// stopped (not waited for, its failure ignored) and the notification center detached. Lives
// with the session gate, so it also acts when the signed-in screen is already gone.
#pragma once

#include <sigc++/connection.h>

#include <functional>

#include "startup/session_source.h"

namespace vesk {

class AutoVpn;
class NotificationCenter;

class SignOutWatch {
 public:
  // The providers are read at each sign-out, not at creation.
  SignOutWatch(SessionSource& session, std::function<AutoVpn&()> vpn,
               std::function<NotificationCenter&()> notifications);
  ~SignOutWatch();
  SignOutWatch(const SignOutWatch&) = delete;
  SignOutWatch& operator=(const SignOutWatch&) = delete;

 private:
  void changed();

  SessionSource& session_;
  std::function<AutoVpn&()> vpn_;
  std::function<NotificationCenter&()> notifications_;
  SessionKind last_;
  sigc::connection connection_;
};

}  // namespace vesk
