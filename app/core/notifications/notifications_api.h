// The typed client of the service's notification endpoints: the notices newer than a cursor,
// their acknowledgement, and the account's category switches and notification permission.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/auth/auth_state.h"
#include "core/notifications/notice_records.h"

namespace vesk {

namespace net {
class HttpClient;
}

class NotificationsApi {
 public:
  explicit NotificationsApi(std::shared_ptr<net::HttpClient> client);
  virtual ~NotificationsApi() = default;

  // Every call throws NotificationsApiException for a status outside 2xx and the client's own
  // errors for a failed transport.
  virtual Task<NoticeBatch> fetch(AuthAuthenticated auth, std::optional<int64_t> after,
                                  std::string appVersion);
  // Acknowledges the first 50 ids as shown; sends nothing for an empty list.
  virtual Task<void> ack(AuthAuthenticated auth, std::vector<int64_t> ids);
  virtual Task<NoticePrefs> prefs(AuthAuthenticated auth);
  virtual Task<NoticePrefs> savePrefs(AuthAuthenticated auth,
                                      std::optional<std::map<std::string, bool>> enabled,
                                      std::optional<std::string> permission);

 private:
  std::shared_ptr<net::HttpClient> client_;
};

// A client on the app's shared API client as it is at this read.
std::shared_ptr<NotificationsApi> notificationsApiProvider();

}  // namespace vesk
