// The handler chain with a scripted adapter: order, short cuts, repeats.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/settled.h"
#include "core/async/completer.h"
#include "core/net/http_client.h"
#include "core/net/proxy_rule.h"
#include "core/net/url.h"

namespace vesk::net {
namespace {

// Answers from a script, at once; records what it was asked.
class ScriptedAdapter final : public HttpAdapter {
 public:
  std::deque<std::variant<HttpResponse, HttpError>> script;
  std::vector<HttpRequest> seen;

  Task<HttpResponse> fetch(HttpRequest request) override {
    seen.push_back(request);
    auto next = std::move(script.front());
    script.pop_front();
    if (auto* e = std::get_if<HttpError>(&next)) throw *e;
    co_return std::get<HttpResponse>(std::move(next));
  }
  void close() override {}
};

// Logs every stage it sees under its name.
class Recorder : public HttpHandler {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  Task<RequestStep> onRequest(HttpClient&, HttpRequest r) override {
    log_.push_back(name_ + ".request");
    co_return r;
  }
  Task<ResultStep> onResponse(HttpClient&, const HttpRequest&, HttpResponse r) override {
    log_.push_back(name_ + ".response");
    co_return r;
  }
  Task<ResultStep> onError(HttpClient&, const HttpRequest&, HttpError e) override {
    log_.push_back(name_ + ".error");
    co_return e;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

constexpr OptionKey<bool> kRepeated{"repeated"};

// Repeats a failed request once through the client, like the app's fallback handlers.
class RepeatOnce : public HttpHandler {
 public:
  Task<ResultStep> onError(HttpClient& client, const HttpRequest& request, HttpError e) override {
    if (request.options.getOr(kRepeated, false)) co_return e;
    HttpRequest copy = request;
    copy.options.set(kRepeated, true);
    try {
      co_return co_await client.send(copy);
    } catch (const HttpError& again) {
      co_return again;
    }
  }
};

using test::settled;

HttpError failure(Task<HttpResponse> task) {
  try {
    settled(std::move(task));
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return HttpError(HttpErrorKind::other, "none");
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, HandlersSeeEveryStageInListOrder) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->script = {HttpResponse{200}, HttpError(HttpErrorKind::connectionError, "down")};
  auto client = HttpClient::create(adapter);
  std::vector<std::string> log;
  client->addHandler(std::make_shared<Recorder>("a", log));
  client->addHandler(std::make_shared<Recorder>("b", log));

  EXPECT_EQ(settled(client->send(get("https://h/x"))).status, 200);
  EXPECT_EQ(failure(client->send(get("https://h/x"))).kind(), HttpErrorKind::connectionError);
  EXPECT_EQ(log, (std::vector<std::string>{"a.request", "b.request", "a.response", "b.response",
                                           "a.request", "b.request", "a.error", "b.error"}));
}

TEST(HttpClient, RequestStageShortCutsSkipTheAdapterAndTheLaterStages) {
  struct Refuse : HttpHandler {
    Task<RequestStep> onRequest(HttpClient&, HttpRequest) override {
      co_return HttpError(HttpErrorKind::connectionError, "No verified API origin available");
    }
  };
  struct Answer : HttpHandler {
    Task<RequestStep> onRequest(HttpClient&, HttpRequest) override { co_return HttpResponse{204}; }
  };
  for (bool refuse : {true, false}) {
    auto adapter = std::make_shared<ScriptedAdapter>();
    auto client = HttpClient::create(adapter);
    std::vector<std::string> log;
    if (refuse) {
      client->addHandler(std::make_shared<Refuse>());
    } else {
      client->addHandler(std::make_shared<Answer>());
    }
    client->addHandler(std::make_shared<Recorder>("later", log));
    if (refuse) {
      HttpError e = failure(client->send(get("https://h/x")));
      EXPECT_STREQ(e.what(), "No verified API origin available");
    } else {
      EXPECT_EQ(settled(client->send(get("https://h/x"))).status, 204);
    }
    EXPECT_TRUE(adapter->seen.empty());
    EXPECT_TRUE(log.empty());
  }
}

TEST(HttpClient, ErrorHandlerRepeatsOnceThroughTheWholeChain) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->script = {HttpError(HttpErrorKind::connectionError, "first"), HttpResponse{200}};
  auto client = HttpClient::create(adapter);
  std::vector<std::string> log;
  client->addHandler(std::make_shared<Recorder>("a", log));
  client->addHandler(std::make_shared<RepeatOnce>());
  client->addHandler(std::make_shared<Recorder>("c", log));

  EXPECT_EQ(settled(client->send(get("https://h/x"))).status, 200);
  ASSERT_EQ(adapter->seen.size(), 2u);
  EXPECT_TRUE(adapter->seen[1].options.getOr(kRepeated, false));
  // The repeat ran the whole chain; the first call ended at the repeating handler.
  EXPECT_EQ(log, (std::vector<std::string>{"a.request", "c.request", "a.error", "a.request",
                                           "c.request", "a.response", "c.response"}));

  adapter->script = {HttpError(HttpErrorKind::connectionError, "one"),
                     HttpError(HttpErrorKind::receiveTimeout, "two")};
  EXPECT_EQ(failure(client->send(get("https://h/x"))).kind(), HttpErrorKind::receiveTimeout);
  EXPECT_EQ(adapter->seen.size(), 4u);
}

TEST(HttpClient, StatusRuleAndDefaults) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  auto client = HttpClient::create(
      adapter, ClientDefaults{"https://api.test/v1/",
                              {{"User-Agent", "Vesk Dovi"}, {"Accept", "application/json"}},
                              {milliseconds(15000), milliseconds(15000), milliseconds(15000), {}}});
  adapter->script = {HttpResponse{599}, HttpResponse{600}, HttpResponse{700}};
  HttpRequest r = get("/account");
  r.headers.add("accept", "text/plain");
  r.limits.receive = milliseconds(90000);
  EXPECT_EQ(settled(client->send(r)).status, 599);
  const HttpRequest& sent = adapter->seen[0];
  EXPECT_EQ(sent.url, "https://api.test/v1/account");
  EXPECT_EQ(sent.headers.all("Accept"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(sent.headers.get("User-Agent"), "Vesk Dovi");
  EXPECT_EQ(sent.limits.connect, milliseconds(15000));
  EXPECT_EQ(sent.limits.receive, milliseconds(90000));

  HttpError e = failure(client->send(get("/x")));
  EXPECT_EQ(e.kind(), HttpErrorKind::badResponse);
  EXPECT_EQ(e.response()->status, 600);

  HttpRequest anyStatus = get("https://other.test/v1/version");
  anyStatus.acceptStatus = [](int) { return true; };
  EXPECT_EQ(settled(client->send(anyStatus)).status, 700);
  EXPECT_EQ(adapter->seen.back().url, "https://other.test/v1/version");
}

TEST(HttpClient, HandlerThatThrowsFailsTheCallAsOther) {
  struct Broken : HttpHandler {
    Task<RequestStep> onRequest(HttpClient&, HttpRequest) override {
      throw std::runtime_error("broken");
      co_return HttpResponse{};
    }
  };
  auto client = HttpClient::create(std::make_shared<ScriptedAdapter>());
  client->addHandler(std::make_shared<Broken>());
  EXPECT_EQ(failure(client->send(get("https://h/x"))).kind(), HttpErrorKind::other);
}

TEST(RequestOptions, TypedValuesAndCopies) {
  constexpr OptionKey<int64_t> accountId{"accountId"};
  constexpr OptionKey<std::string> tunnel{"veskTunnel"};
  RequestOptions o;
  EXPECT_FALSE(o.get(accountId).has_value());
  o.set(accountId, int64_t{7});
  o.set(tunnel, std::string("msk1"));
  RequestOptions copy = o;
  copy.set(accountId, int64_t{5});
  EXPECT_EQ(o.get(accountId), 7);
  EXPECT_EQ(copy.get(accountId), 5);
  EXPECT_EQ(copy.getOr(tunnel, std::string()), "msk1");
  // Asking with another type finds nothing rather than a wrong value.
  EXPECT_EQ(o.find(OptionKey<int>{"accountId"}), nullptr);
  copy.erase("veskTunnel");
  EXPECT_FALSE(copy.has("veskTunnel"));
}

TEST(ProxyRule, Parses) {
  struct Case {
    std::string rule;
    std::vector<std::string> routes;  // "DIRECT" or host:port; empty: malformed
  };
  const std::vector<Case> cases = {
      {"DIRECT", {"DIRECT"}},
      {"PROXY 127.0.0.1:8080", {"127.0.0.1:8080"}},
      {"PROXY 127.0.0.1:41000; DIRECT", {"127.0.0.1:41000", "DIRECT"}},
      {" proxy  localhost:1 ;direct; ", {"localhost:1", "DIRECT"}},
      {"", {}},
      {";", {}},
      {"PROXY 127.0.0.1", {}},
      {"PROXY 127.0.0.1:0", {}},
      {"PROXY 127.0.0.1:65536", {}},
      {"PROXY 127.0.0.1:80x", {}},
      {"PROXY a@b:80", {}},
      {"SOCKS 127.0.0.1:1080", {}},
      {"DIRECT; PROXYX 1.2.3.4:5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto routes = parseProxyRule(c.rule);
    if (c.routes.empty()) {
      EXPECT_FALSE(routes.has_value());
      continue;
    }
    ASSERT_TRUE(routes.has_value());
    std::vector<std::string> got;
    for (const auto& r : *routes) {
      got.push_back(r.direct ? "DIRECT" : r.host + ":" + std::to_string(r.port));
    }
    EXPECT_EQ(got, c.routes);
  }
}

TEST(Url, SplitsAndRebuilds) {
  auto u = Url::parse("HTTPS://API.Vesk.Test/v1/version?a=1&b=%20#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "api.vesk.test");
  EXPECT_EQ(u->port, 443);
  EXPECT_FALSE(u->portGiven);
  EXPECT_EQ(u->path, "/v1/version");
  EXPECT_EQ(u->query, "a=1&b=%20");
  EXPECT_FALSE(u->hasUserInfo);
  u->host = "front-a.test";
  EXPECT_EQ(u->toString(), "https://front-a.test/v1/version?a=1&b=%20#frag");

  auto withPort = Url::parse("http://user:pw@[::1]:8443");
  ASSERT_TRUE(withPort.has_value());
  EXPECT_TRUE(withPort->hasUserInfo);
  EXPECT_EQ(withPort->host, "::1");
  EXPECT_EQ(withPort->port, 8443);
  EXPECT_EQ(withPort->path, "/");
  EXPECT_EQ(withPort->toString(), "http://[::1]:8443/");

  for (const char* bad : {"", "/v1/x", "https://", "not a url", "https://h\n.test/"}) {
    EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vesk::net
