// The typed client of the account endpoints.
#pragma once

#include <memory>
#include <string>

#include "core/async/task.h"
#include "core/auth/auth_errors.h"
#include "core/auth/auth_records.h"

namespace vesk {

namespace net {
class HttpClient;
}

class AccountApi {
 public:
  explicit AccountApi(std::shared_ptr<net::HttpClient> client) : client_(std::move(client)) {}

  Task<AccountDetails> get(std::string accessToken);
  // 200, 204 and 404 all count as deleted.
  Task<void> remove(std::string accessToken);

 private:
  std::shared_ptr<net::HttpClient> client_;
};

std::shared_ptr<AccountApi> accountApiProvider(std::shared_ptr<net::HttpClient> client);

}  // namespace vesk
