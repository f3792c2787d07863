#include "features/notifications/notification_center.h"

namespace vesk {
namespace {

NotificationCenter*& overridden() {
  static NotificationCenter* center = nullptr;
  return center;
}

}  // namespace

NotificationCenter& notificationCenterProvider() {
  if (overridden()) return *overridden();
  static NotificationCenter center;
  return center;
}

void overrideNotificationCenter(NotificationCenter* center) { overridden() = center; }

}  // namespace vesk
