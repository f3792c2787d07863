// A route-container client on a virtual clock, a scripted service per path and an in-memory
// preferences store; tokens with and without device claims; snapshot documents to vary.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/api_fakes.h"
#include "app/memory_prefs.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/net/http_client.h"
#include "core/net/url.h"
#include "core/platform/memory_secure_store.h"
#include "features/android_auto/connection/route_containers.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace test {

inline std::string base64Url(const std::string& bytes) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b64);
  g_free(b64);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// An access token whose payload carries these claims (a signature the app never checks).
inline std::string tokenWith(const nlohmann::json& claims) {
  return base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(claims.dump()) + ".c2ln";
}

inline AuthAuthenticated signedIn(int64_t account, bool deviceClaims = true) {
  AuthAuthenticated auth;
  auth.account.accountId = account;
  auth.accessToken =
      deviceClaims
          ? tokenWith(
                {{"sub", std::to_string(account)}, {"device_id", 7}, {"device_generation", 3}})
          : tokenWith({{"sub", std::to_string(account)}});
  auth.refreshToken = "refresh";
  return auth;
}

inline QualityLink link(const std::string& linkId, const std::string& transport = "wifi") {
  return QualityLink{"wlan0", transport, linkId, "wlan0", true};
}

inline const std::string kRev = "aaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kR1 = "111111111111111111111111";
inline const std::string kR2 = "222222222222222222222222";
inline const std::string kR3 = "333333333333333333333333";
inline const std::string kG1 = "a1a1a1a1a1a1a1a1a1a1a1a1";
inline const std::string kG2 = "b2b2b2b2b2b2b2b2b2b2b2b2";

inline nlohmann::json route(const std::string& id, const std::string& generation,
                            const std::string& basis = "tested", const char* country = "DE") {
  nlohmann::json r = {
      {"routeId", id}, {"generation", generation}, {"technology", "vless"}, {"basis", basis}};
  if (country) r["country"] = country;
  return r;
}

// A snapshot answer with two confirmed routes, fresh for 300 s.
inline nlohmann::json snapshotDoc() {
  return {{"containerId", "c-1"},
          {"revision", kRev},
          {"validUntil", 1},
          {"ttlSeconds", 300},
          {"routes", {route(kR1, kG1), route(kR2, kG2, "personal", "NL")}},
          {"probeRoutes", {kR3}},
          {"maxKeepRoutes", 16}};
}

inline Outcome reply(int status, const std::string& body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  Outcome o = Outcome::status(status);
  o.response.body = body;
  for (auto& [k, v] : headers) o.response.headers.add(k, v);
  return o;
}

class RouteContainersTest : public ::testing::Test {
 protected:
  RouteContainersTest() {
    AppLangTestAccess::set(AppLang::en);
    adapter_ = std::make_shared<ScriptedAdapter>(clock_, [this](const net::HttpRequest& r) {
      auto url = net::Url::parse(r.url);
      std::string path = url ? url->path : r.url;
      auto& queue = script_[path];
      if (!queue.empty()) {
        Outcome o = queue.front();
        if (queue.size() > 1 || !sticky_) queue.pop_front();
        return o;
      }
      if (fallback_) return fallback_(path);
      return reply(599);
    });
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://api.test/v1";
    client_ = net::HttpClient::create(adapter_, defaults);
  }

  std::shared_ptr<RouteContainers> make() {
    RouteContainers::Deps deps;
    deps.api = client_;
    deps.prefs = &prefs_;
    deps.secureStore = &keyring_;
    deps.scheduler = &clock_;
    auto c = RouteContainers::create(std::move(deps));
    c->signalChanged().connect([this] { ++notified_; });
    return c;
  }

  // Answers for a path (under /v1), in order; the last one repeats.
  void on(const std::string& path, std::vector<Outcome> outcomes) {
    auto& q = script_["/v1" + path];
    for (auto& o : outcomes) q.push_back(std::move(o));
  }

  std::vector<ScriptedAdapter::Entry> sent(const std::string& path) const {
    std::vector<ScriptedAdapter::Entry> out;
    for (const auto& e : adapter_->log) {
      auto url = net::Url::parse(e.request.url);
      if (url && url->path == "/v1" + path) out.push_back(e);
    }
    return out;
  }

  static nlohmann::json bodyOf(const ScriptedAdapter::Entry& e) {
    return nlohmann::json::parse(e.request.body.value_or("null"));
  }

  // Signs in on a wifi network and fetches the default snapshot.
  std::shared_ptr<RouteContainers> ready(
      const AuthAuthenticated& auth,
      const QualityLink& network = link("0123456789abcdef01234567")) {
    auto c = make();
    on("/subscription/auto/container", {reply(200, snapshotDoc().dump())});
    run(c->setNetwork(auth, network));
    EXPECT_EQ(run(c->getSnapshot(auth)), nullptr);
    EXPECT_NE(c->snapshot(), nullptr);
    return c;
  }

  // Starts a task, lets the virtual loop run what is due, and gives its outcome. A task still
  // waiting then (a flush or a clock step missing in the test) fails the test and gives an
  // empty outcome; it never ends the test program.
  template <class T>
  T run(Task<T> task) {
    auto done = launch(std::move(task));
    clock_.runPending();
    if (!done.isCompleted()) {
      ADD_FAILURE() << "the task is still pending: a flush or a clock step is missing";
      return T{};
    }
    return *done.peek();
  }
  void run(Task<void> task) {
    auto done = launch(std::move(task));
    clock_.runPending();
    if (!done.isCompleted()) {
      ADD_FAILURE() << "the task is still pending: a flush or a clock step is missing";
      return;
    }
    done.peek();
  }

  VirtualScheduler clock_;
  MemoryPrefs prefs_;
  MemorySecureStore keyring_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<net::HttpClient> client_;
  std::map<std::string, std::deque<Outcome>> script_;
  std::function<Outcome(const std::string&)> fallback_;
  bool sticky_ = true;
  int notified_ = 0;
};

}  // namespace test
}  // namespace vesk
