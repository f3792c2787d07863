/*
 * Gives the no-servers failure a text function instead of a fixed string, so message() picks the
 * language at each call.
 */
#include "features/android_auto/connection/auto_access_error.h"

#include "core/i18n/tr.h"

namespace vesk {

ContainerRoutesUnavailable::ContainerRoutesUnavailable()
    : AutoAccessError([] {
        return tr("Для этой сети сейчас нет доступных серверов.",
                  "No servers are currently available for this network.",
                  "当前网络暂无可用服务器。");
      }) {}

}  // namespace vesk
