// Desktop notifications of the service's notices for the signed-in account. For now only the
// detach that the session gate calls whenever nobody is signed in.
#pragma once

#include <string>

namespace vesk {

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Forgets the attached account and stops its timers; nothing attached is fine.
  virtual void detach() {}
  // A reply of the assistant chat (its text, as the service sent it).
  virtual void assistantReplied(const std::string& text) { (void)text; }
};

// The center for the app's run, created on the first read.
NotificationCenter& notificationCenterProvider();
// Tests put their own center in place (not owned); nullptr goes back to the app's.
void overrideNotificationCenter(NotificationCenter* center);

}  // namespace vesk
