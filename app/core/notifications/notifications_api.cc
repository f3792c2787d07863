/*
 * Sends the notification requests over the client it was given and reads their answers. Each call
 * builds its request with the account's token, awaits the answer and passes it through ok() before
 * a reader may see the body, so an error page is never taken for an empty batch or for default
 * switches. Arguments come by value because they must outlive the suspension at co_await.
 */
#include "core/notifications/notifications_api.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json_read.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"

namespace vesk {
namespace {

// Ids past this limit are dropped, not sent in a second request; a caller with more has to call
// again with the rest.
constexpr size_t kAckLimit = 50;

// Callers pass a path such as "/notifications/prefs"; no host is added here. The account id
// travels as a request option, not as a header.
net::HttpRequest requestFor(const AuthAuthenticated& auth, std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.set("Authorization", "Bearer " + auth.accessToken);
  request.options.set(net::kAccountId, auth.account.accountId);
  return request;
}

void withJson(net::HttpRequest& request, const nlohmann::ordered_json& body) {
  request.headers.set("Content-Type", "application/json");
  request.body = json::dump(body);
}

// The answer of a 2xx status; any other status fails with it.
const net::HttpResponse& ok(const net::HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    throw NotificationsApiException(response.status);
  }
  return response;
}

}  // namespace

NotificationsApi::NotificationsApi(std::shared_ptr<net::HttpClient> client)
    : client_(std::move(client)) {}

Task<NoticeBatch> NotificationsApi::fetch(AuthAuthenticated auth, std::optional<int64_t> after,
                                          std::string appVersion) {
  std::string query;
  if (after) query = "after=" + std::to_string(*after) + "&";
  // With no extra characters allowed, "1.4+2" becomes "1.4%2B2"; a bare "+" could be read as a
  // space. GLib allocates the result, so it is copied into the query before it is freed.
  gchar* version = g_uri_escape_string(appVersion.c_str(), nullptr, FALSE);
  query += "app_version=" + std::string(version);
  g_free(version);
  Task<net::HttpResponse> sending =
      client_->send(requestFor(auth, "GET", "/notifications?" + query));
  net::HttpResponse response = co_await std::move(sending);
  co_return readNoticeBatch(ok(response).body, after);
}

Task<void> NotificationsApi::ack(AuthAuthenticated auth, std::vector<int64_t> ids) {
  if (ids.empty()) co_return;
  // The minimum keeps resize from growing the list: 70 ids become 50, while 3 stay 3 instead of
  // being padded with zeros.
  ids.resize(std::min(ids.size(), kAckLimit));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["ids"] = ids;
  body["event"] = "shown";
  net::HttpRequest request = requestFor(auth, "POST", "/notifications/ack");
  withJson(request, body);
  Task<net::HttpResponse> sending = client_->send(std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  // Called only for its throw on a failed status; the body is not read.
  ok(response);
}

Task<NoticePrefs> NotificationsApi::prefs(AuthAuthenticated auth) {
  Task<net::HttpResponse> sending = client_->send(requestFor(auth, "GET", "/notifications/prefs"));
  net::HttpResponse response = co_await std::move(sending);
  co_return readNoticePrefs(ok(response).body);
}

Task<NoticePrefs> NotificationsApi::savePrefs(AuthAuthenticated auth,
                                              std::optional<std::map<std::string, bool>> enabled,
                                              std::optional<std::string> permission) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // No map leaves "prefs" out of the body, while an empty map sends an empty object.
  if (enabled) {
    // In the categories' order, then any other name the caller gave.
    nlohmann::ordered_json prefs = nlohmann::ordered_json::object();
    for (std::string_view category : kNoticeCategories) {
      auto it = enabled->find(std::string(category));
      if (it != enabled->end()) prefs[it->first] = it->second;
    }
    for (const auto& [name, value] : *enabled) {
      if (!prefs.contains(name)) prefs[name] = value;
    }
    body["prefs"] = std::move(prefs);
  }
  if (permission) body["permission"] = *permission;
  net::HttpRequest request = requestFor(auth, "PUT", "/notifications/prefs");
  withJson(request, body);
  Task<net::HttpResponse> sending = client_->send(std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  co_return readNoticePrefs(ok(response).body);
}

std::shared_ptr<NotificationsApi> notificationsApiProvider() {
  return std::make_shared<NotificationsApi>(net::appApiClientProvider());
}

}  // namespace vesk
