/*
 * Reads and deletes the account with a bearer token sent to one address. Both calls go through
 * sendOrNetwork, which turns a transport error into a network AccountApiException, and then judge
 * the status themselves. A body is parsed only for a read that answered 200.
 */
#include "core/auth/account_api.h"

#include "common/json_read.h"
#include "core/model/failures.h"
#include "core/net/http_client.h"

namespace vesk {

namespace {

net::HttpRequest withBearer(std::string method, const std::string& accessToken) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = "/account";
  request.headers.set("Authorization", "Bearer " + accessToken);
  return request;
}

// The answer, or the network failure of the account API.
Task<net::HttpResponse> sendOrNetwork(std::shared_ptr<net::HttpClient> client,
                                      net::HttpRequest request) {
  std::optional<net::HttpResponse> response;
  std::string failure;
  try {
    response = co_await client->send(std::move(request));
  } catch (const net::HttpError& e) {
    // An HttpError without text is reported below as "Network error"; other exceptions pass
    // straight through to the awaiter.
    failure = e.what();
  }
  if (!response) {
    throw AccountApiException(AccountErrorCode::network,
                              failure.empty() ? "Network error" : failure);
  }
  co_return std::move(*response);
}

// A 401 gets its own code so callers can tell a rejected token from other failures; a 503 becomes
// unknown with the text "HTTP 503".
AccountApiException statusFailure(int status) {
  if (status == 401)
    return AccountApiException(AccountErrorCode::unauthorized, "Access token rejected");
  return AccountApiException(AccountErrorCode::unknown, "HTTP " + std::to_string(status));
}

}  // namespace

// The token is taken by value because the task is lazy and may start after the caller's string is
// gone. client_ is read at that start, so this object must still exist then.
Task<AccountDetails> AccountApi::get(std::string accessToken) {
  net::HttpResponse response = co_await sendOrNetwork(client_, withBearer("GET", accessToken));
  if (response.status != 200) throw statusFailure(response.status);
  auto parsed = json::parse(response.body);
  if (!parsed || !parsed->is_object()) {
    throw JsonTypeFailure("Account answer: not a JSON object");
  }
  // The account built here is not kept; just the subscription reaches the result, and a missing or
  // null one leaves that field at its default.
  Account::fromJson(*parsed);
  AccountDetails details;
  const nlohmann::json* subscription = json::member(*parsed, "subscription");
  if (subscription && !subscription->is_null()) {
    details.subscription = SubscriptionSummary::fromJson(*subscription);
  }
  co_return details;
}

Task<void> AccountApi::remove(std::string accessToken) {
  net::HttpResponse response = co_await sendOrNetwork(client_, withBearer("DELETE", accessToken));
  if (response.status == 200 || response.status == 204 || response.status == 404) co_return;
  throw statusFailure(response.status);
}

std::shared_ptr<AccountApi> accountApiProvider(std::shared_ptr<net::HttpClient> client) {
  return std::make_shared<AccountApi>(std::move(client));
}

}  // namespace vesk
