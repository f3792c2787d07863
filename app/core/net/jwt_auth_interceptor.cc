#include "core/net/jwt_auth_interceptor.h"

#include <optional>

#include "core/diag/log.h"
#include "core/net/api_auth.h"
#include "core/net/api_options.h"

namespace vesk::net {

namespace {

// The repeat of a 401: the current token, and a fresh start from the URL the caller asked
// for, so the origin selection gives it a deadline of its own instead of the one the
// refresh has already used up.
HttpRequest repeatOf(const HttpRequest& request, const std::string& token) {
  HttpRequest copy = request;
  copy.headers.set("Authorization", "Bearer " + token);
  copy.headers.set(kAuthRetriedHeader, "1");
  if (auto original = request.options.get(kVeskApiOriginal)) copy.url = *original;
  copy.options.erase(kVeskApiOriginal.name);
  copy.options.erase(kVeskApiDeadline.name);
  copy.options.erase(kVeskApiRetry.name);
  return copy;
}

Task<std::optional<HttpResponse>> refreshAndRepeat(HttpClient& client, const HttpRequest& request) {
  ApiAuthPort* auth = apiAuthPort();
  if (!auth) co_return std::nullopt;
  auto before = auth->signedIn();
  if (!before) co_return std::nullopt;
  if (auto account = request.options.get(kAccountId); account && *account != before->accountId) {
    co_return std::nullopt;
  }

  // Only a request that carried a bearer token gets one in its repeat: a request the caller
  // sent without a token (anonymous reports) must stay anonymous.
  auto authorization = request.headers.get("Authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) co_return std::nullopt;
  if (*authorization == "Bearer " + before->accessToken) {
    if (!co_await auth->refreshAccess()) co_return std::nullopt;
  }
  // Otherwise another caller has already replaced the token: repeat with the current one.

  auth = apiAuthPort();
  if (!auth) co_return std::nullopt;
  auto after = auth->signedIn();
  if (!after || after->accountId != before->accountId) co_return std::nullopt;

  auto keep = client.shared_from_this();
  HttpRequest repeat = repeatOf(request, after->accessToken);
  co_return co_await keep->send(std::move(repeat));
}

}  // namespace

Task<ResultStep> JwtAuthInterceptor::onResponse(HttpClient& client, const HttpRequest& request,
                                                HttpResponse response) {
  if (response.status != 401 || request.url.find("/auth/") != std::string::npos) {
    co_return std::move(response);
  }
  if (request.headers.get(kAuthRetriedHeader) == "1") co_return std::move(response);

  std::optional<HttpResponse> repeated;
  try {
    repeated = co_await refreshAndRepeat(client, request);
  } catch (...) {
    vesk::diag::caught("renewing the session");
    // Any failure on the way leaves the caller the first 401.
  }
  if (repeated) co_return std::move(*repeated);
  co_return std::move(response);
}

}  // namespace vesk::net
