// The handler chain with a scripted adapter: order, short cuts, repeats.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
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
  // Outcomes in the order fetch hands them out. A test must queue one for each expected call,
  // because fetch takes the front without checking for an empty deque.
  std::deque<std::variant<HttpResponse, HttpError>> script;
  // Grows over the adapter's whole life, so an index is the number of the call. Each entry is the
  // request as it reached the adapter, after the handlers and the client's defaults were applied.
  std::vector<HttpRequest> seen;

  // The request is recorded before the outcome is chosen, so failed calls count in seen too. The
  // co_return makes this a coroutine, so a scripted error is thrown inside its body and reaches
  // whoever awaits the task.
  Task<HttpResponse> fetch(HttpRequest request) override {
    seen.push_back(request);
    // Moved out first because pop_front destroys the element.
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
  // Only a reference to the log is kept, so the vector must outlive every send that passes through
  // this handler. Several recorders share one log, which is what makes their relative order
  // visible.
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  // Returning the request lets the chain go on to the next handler; returning a response or an
  // error here would end it, as Refuse and Answer do below.
  Task<RequestStep> onRequest(HttpClient&, HttpRequest r) override {
    log_.push_back(name_ + ".request");
    co_return r;
  }
  Task<ResultStep> onResponse(HttpClient&, const HttpRequest&, HttpResponse r) override {
    log_.push_back(name_ + ".response");
    co_return r;
  }
  // Returning the error keeps the call failed and passes it to the next handler. Returning a
  // response instead would turn the call into a success, which RepeatOnce relies on.
  Task<ResultStep> onError(HttpClient&, const HttpRequest&, HttpError e) override {
    log_.push_back(name_ + ".error");
    co_return e;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// Marks a request that is already a repeat. It travels in the request's options, so the nested
// send can recognise it without any state in the handler.
constexpr OptionKey<bool> kRepeated{"repeated"};

// Repeats a failed request once through the client, like the app's fallback handlers.
class RepeatOnce : public HttpHandler {
 public:
  // The nested send starts again at the first handler, so a second failure comes back to this same
  // method. The mark then makes it return the error at once, which limits the recursion to one
  // level.
  Task<ResultStep> onError(HttpClient& client, const HttpRequest& request, HttpError e) override {
    if (request.options.getOr(kRepeated, false)) co_return e;
    HttpRequest copy = request;
    // Must be set before the send; without it each failure would start another repeat.
    copy.options.set(kRepeated, true);
    try {
      // A successful repeat becomes the result of the original call, whose caller never sees the
      // first error.
      co_return co_await client.send(copy);
    } catch (const HttpError& again) {
      // The repeat's error replaces the first one: with "one" and then "two" scripted, the caller
      // gets "two". Returning a value is allowed in a catch block, while co_await is not.
      co_return again;
    }
  }
};

using test::settled;

// Runs the task to its end and hands back the HttpError it threw. Exceptions of other types are
// not caught here and fail the test through gtest.
HttpError failure(Task<HttpResponse> task) {
  try {
    settled(std::move(task));
  } catch (const HttpError& e) {
    return e;
  }
  // ADD_FAILURE rather than FAIL, since FAIL returns void and cannot be used in a function with a
  // result. The placeholder below has kind other, so a test that expects other is still marked as
  // failed by this line.
  ADD_FAILURE() << "no failure";
  return HttpError(HttpErrorKind::other, "none");
}

// Sets nothing but the URL, so the remaining fields show the defaults of the request and of the
// client.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, HandlersSeeEveryStageInListOrder) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  // One outcome for each of the two sends below: the first succeeds, the second fails.
  adapter->script = {HttpResponse{200}, HttpError(HttpErrorKind::connectionError, "down")};
  auto client = HttpClient::create(adapter);
  std::vector<std::string> log;
  client->addHandler(std::make_shared<Recorder>("a", log));
  client->addHandler(std::make_shared<Recorder>("b", log));

  EXPECT_EQ(settled(client->send(get("https://h/x"))).status, 200);
  EXPECT_EQ(failure(client->send(get("https://h/x"))).kind(), HttpErrorKind::connectionError);
  // The response and error stages run in the same order as the request stage, a before b, and not
  // in reverse as in nested middleware. A call logs either responses or errors, never both.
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
  // Both ways of ending the request stage early, with an error and with a response, must leave the
  // same traces: none in the adapter and none in the later handler.
  for (bool refuse : {true, false}) {
    // The script stays empty on purpose, as a correct client never calls fetch here.
    auto adapter = std::make_shared<ScriptedAdapter>();
    auto client = HttpClient::create(adapter);
    std::vector<std::string> log;
    if (refuse) {
      client->addHandler(std::make_shared<Refuse>());
    } else {
      client->addHandler(std::make_shared<Answer>());
    }
    // Added last, because a handler in front of the short cut would have logged its request stage.
    client->addHandler(std::make_shared<Recorder>("later", log));
    if (refuse) {
      HttpError e = failure(client->send(get("https://h/x")));
      EXPECT_STREQ(e.what(), "No verified API origin available");
    } else {
      EXPECT_EQ(settled(client->send(get("https://h/x"))).status, 204);
    }
    EXPECT_TRUE(adapter->seen.empty());
    // Covers the response and error stages as well: a result made in the request stage goes
    // straight to the caller without passing through later handlers.
    EXPECT_TRUE(log.empty());
  }
}

TEST(HttpClient, ErrorHandlerRepeatsOnceThroughTheWholeChain) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->script = {HttpError(HttpErrorKind::connectionError, "first"), HttpResponse{200}};
  auto client = HttpClient::create(adapter);
  std::vector<std::string> log;
  client->addHandler(std::make_shared<Recorder>("a", log));
  // Placed between the two recorders, so the log tells a handler that sees the first error (a)
  // from one that does not (c).
  client->addHandler(std::make_shared<RepeatOnce>());
  client->addHandler(std::make_shared<Recorder>("c", log));

  EXPECT_EQ(settled(client->send(get("https://h/x"))).status, 200);
  // ASSERT, because the next line reads index 1.
  ASSERT_EQ(adapter->seen.size(), 2u);
  EXPECT_TRUE(adapter->seen[1].options.getOr(kRepeated, false));
  // The repeat ran the whole chain; the first call ended at the repeating handler.
  EXPECT_EQ(log, (std::vector<std::string>{"a.request", "c.request", "a.error", "a.request",
                                           "c.request", "a.response", "c.response"}));

  adapter->script = {HttpError(HttpErrorKind::connectionError, "one"),
                     HttpError(HttpErrorKind::receiveTimeout, "two")};
  EXPECT_EQ(failure(client->send(get("https://h/x"))).kind(), HttpErrorKind::receiveTimeout);
  // The adapter still holds the two requests from above, so 2 + 2 = 4. This call was tried twice
  // and not a third time.
  EXPECT_EQ(adapter->seen.size(), 4u);
}

// Without a rule of its own a request accepts status 599 and refuses 600. The same three calls
// show how the client's base URL, headers and limits are merged into a request.
TEST(HttpClient, StatusRuleAndDefaults) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  auto client = HttpClient::create(
      adapter, ClientDefaults{"https://api.test/v1/",
                              {{"User-Agent", "Vesk Dovi"}, {"Accept", "application/json"}},
                              {milliseconds(15000), milliseconds(15000), milliseconds(15000), {}}});
  adapter->script = {HttpResponse{599}, HttpResponse{600}, HttpResponse{700}};
  HttpRequest r = get("/account");
  // Lower case on purpose: header names match without regard to case, so this replaces the default
  // "Accept" instead of adding a second value.
  r.headers.add("accept", "text/plain");
  r.limits.receive = milliseconds(90000);
  EXPECT_EQ(settled(client->send(r)).status, 599);
  // Valid only until the next send, whose push_back may move the vector's elements.
  const HttpRequest& sent = adapter->seen[0];
  EXPECT_EQ(sent.url, "https://api.test/v1/account");
  EXPECT_EQ(sent.headers.all("Accept"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(sent.headers.get("User-Agent"), "Vesk Dovi");
  // Limits merge one by one: connect was not set and takes the default, while receive keeps the
  // request's own 90 seconds.
  EXPECT_EQ(sent.limits.connect, milliseconds(15000));
  EXPECT_EQ(sent.limits.receive, milliseconds(90000));

  HttpError e = failure(client->send(get("/x")));
  EXPECT_EQ(e.kind(), HttpErrorKind::badResponse);
  // A refused status still carries its response, so callers can look at what the server said.
  EXPECT_EQ(e.response()->status, 600);

  HttpRequest anyStatus = get("https://other.test/v1/version");
  // The request's own rule takes the place of the default one, so even 700 passes.
  anyStatus.acceptStatus = [](int) { return true; };
  EXPECT_EQ(settled(client->send(anyStatus)).status, 700);
  // An absolute URL is sent as it is, without the base.
  EXPECT_EQ(adapter->seen.back().url, "https://other.test/v1/version");
}

TEST(HttpClient, HandlerThatThrowsFailsTheCallAsOther) {
  struct Broken : HttpHandler {
    Task<RequestStep> onRequest(HttpClient&, HttpRequest) override {
      throw std::runtime_error("broken");
      // Never reached, but it makes the function a coroutine. Without it the exception would leave
      // the call to onRequest itself instead of the awaited task.
      co_return HttpResponse{};
    }
  };
  auto client = HttpClient::create(std::make_shared<ScriptedAdapter>());
  client->addHandler(std::make_shared<Broken>());
  // The client turns a foreign exception into an HttpError, so callers need to catch one type
  // only.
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
  // Changing the copy leaves the original at 7: the two share no values that a set could alter.
  // Handlers such as RepeatOnce depend on this when they mark a copied request.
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
    // An empty list can stand for malformed because the parser gives no value, rather than an
    // empty list, for "" and ";".
    if (c.routes.empty()) {
      EXPECT_FALSE(routes.has_value());
      continue;
    }
    ASSERT_TRUE(routes.has_value());
    std::vector<std::string> got;
    for (const auto& r : *routes) {
      // Turns each route back into text, so that a mismatch prints readably and direct routes need
      // no host or port.
      got.push_back(r.direct ? "DIRECT" : r.host + ":" + std::to_string(r.port));
    }
    EXPECT_EQ(got, c.routes);
  }
}

TEST(Url, SplitsAndRebuilds) {
  // Scheme and host are lowered, while path, query and fragment keep their text. Port 443 comes
  // from the scheme, hence portGiven is false.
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
  // Replacing the host alone keeps everything else. The port is left out because it was not given
  // in the text.
  EXPECT_EQ(u->toString(), "https://front-a.test/v1/version?a=1&b=%20#frag");

  auto withPort = Url::parse("http://user:pw@[::1]:8443");
  ASSERT_TRUE(withPort.has_value());
  EXPECT_TRUE(withPort->hasUserInfo);
  EXPECT_EQ(withPort->host, "::1");
  EXPECT_EQ(withPort->port, 8443);
  EXPECT_EQ(withPort->path, "/");
  // The rebuilt text drops the user info, puts back the brackets that host does not hold, and
  // writes the port because it was given.
  EXPECT_EQ(withPort->toString(), "http://[::1]:8443/");

  for (const char* bad : {"", "/v1/x", "https://", "not a url", "https://h\n.test/"}) {
    EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
  }
}

// Query and fragment come last and have defaults, so a row can leave them out.
struct UrlCase {
  std::string name;
  std::string text;
  std::string scheme;
  std::string host;
  // The port in effect: the given one, else the scheme's default, else 0 for a scheme without a
  // known default.
  int port;
  bool portGiven;
  bool hasUserInfo;
  std::string path;
  std::string query = "";
  std::string fragment = "";
  // gtest finds this by argument lookup and prints the row's name instead of the raw bytes of the
  // struct.
  friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }
};

class UrlParts : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParts, Splits) {
  const UrlCase& c = GetParam();
  auto u = Url::parse(c.text);
  ASSERT_TRUE(u.has_value()) << c.text;
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_EQ(u->portGiven, c.portGiven);
  EXPECT_EQ(u->hasUserInfo, c.hasUserInfo);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->query, c.query);
  EXPECT_EQ(u->fragment, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParts,
    ::testing::Values(
        UrlCase{"http_default", "http://h.test", "http", "h.test", 80, false, false, "/"},
        UrlCase{"ws_default", "ws://h.test/", "ws", "h.test", 80, false, false, "/"},
        UrlCase{"wss_default", "wss://h.test/", "wss", "h.test", 443, false, false, "/"},
        UrlCase{"ftp_default", "ftp://h.test/", "ftp", "h.test", 21, false, false, "/"},
        UrlCase{"unknown_scheme_no_port", "x-app+1.0://h.test/", "x-app+1.0", "h.test", 0, false,
                false, "/"},
        UrlCase{"upper_case_scheme_and_host_only", "HTTPS://H.Test:8443/A/B?Q=A#F", "https",
                "h.test", 8443, true, false, "/A/B", "Q=A", "F"},
        UrlCase{"lowest_port_with_leading_zeros", "https://h.test:00001", "https", "h.test", 1,
                true, false, "/"},
        UrlCase{"highest_port", "https://h.test:65535/", "https", "h.test", 65535, true, false,
                "/"},
        UrlCase{"query_without_path", "https://h.test?x=1", "https", "h.test", 443, false, false,
                "/", "x=1"},
        UrlCase{"fragment_without_path", "https://h.test#top", "https", "h.test", 443, false, false,
                "/", "", "top"},
        UrlCase{"question_mark_in_query_hash_in_fragment", "https://h.test/p?a=?b#c#d", "https",
                "h.test", 443, false, false, "/p", "a=?b", "c#d"},
        UrlCase{"dot_segments", "https://h.test/a/b/../c/./d", "https", "h.test", 443, false, false,
                "/a/c/d"},
        UrlCase{"dot_dot_above_root", "https://h.test/../../x", "https", "h.test", 443, false,
                false, "/x"},
        UrlCase{"dot_dot_last_leaves_directory", "https://h.test/a/b/..", "https", "h.test", 443,
                false, false, "/a/"},
        UrlCase{"dot_last_leaves_directory", "https://h.test/a/.", "https", "h.test", 443, false,
                false, "/a/"},
        UrlCase{"dot_dot_to_root", "https://h.test/a/..", "https", "h.test", 443, false, false,
                "/"},
        UrlCase{"empty_segment_removed_by_dot_dot", "https://h.test/a//../b", "https", "h.test",
                443, false, false, "/a/b"},
        UrlCase{"dots_in_query_and_fragment_stay", "https://h.test/a?b=/../c#d/./e", "https",
                "h.test", 443, false, false, "/a", "b=/../c", "d/./e"},
        UrlCase{"escapes_stay", "https://h.test/a%2e%2e/%2E%2e/b%20c?q=%41", "https", "h.test", 443,
                false, false, "/a%2e%2e/%2E%2e/b%20c", "q=%41"},
        UrlCase{"dots_that_are_no_segment", "https://h.test/.a/..b/.../", "https", "h.test", 443,
                false, false, "/.a/..b/.../"},
        UrlCase{"ipv6_canonical_lower_case", "https://[2001:DB8:0::0:1]:8443/x", "https",
                "2001:db8::1", 8443, true, false, "/x"},
        UrlCase{"ipv4_mapped_ipv6", "http://[::FFFF:192.0.2.1]/", "http", "::ffff:192.0.2.1", 80,
                false, false, "/"},
        UrlCase{"ipv4_in_one_number", "https://2130706433/", "https", "127.0.0.1", 443, false,
                false, "/"},
        UrlCase{"user_and_password", "https://user:pw@h.test/", "https", "h.test", 443, false, true,
                "/"},
        UrlCase{"empty_user_info", "https://@h.test:8080", "https", "h.test", 8080, true, true,
                "/"},
        UrlCase{"utf8_host_and_path", "https://пример.рф/путь", "https", "пример.рф", 443, false,
                false, "/путь"}),
    [](const auto& info) { return info.param.name; });

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  const std::string bad[] = {
      // no scheme, no "//", or a scheme that does not start with a letter
      "h.test/x", "//h.test/", "https:h.test", "https:/h.test/", "1https://h.test/",
      // no host
      "https:///x", "https://:443/x", "https://user@/x", "https://?q", "https://#f",
      // ports that are not 1 to 65535 in digits
      "https://h.test:0/", "https://h.test:65536/", "https://h.test:/", "https://h.test:-1/",
      "https://h.test:8a/", "https://h.test:+80/", "https://h.test:99999999999999999999/",
      "https://h.test:80:81/",
      // spaces and controls anywhere
      "https://h.test/a b", "https://h.test/?q=a b", "https://h.test/#a b", "https://h.test/\t",
      "https://h.test/\x7f", "https://h.test/\r", " https://h.test/", "https://h.test/ ",
      std::string("https://h.test/\0x", 17), std::string("https://h\0.test/", 16),
      // characters that make no host
      "https://h%2e.test/", "https://h!.test/", "https://h,test/", "https://a@b@c.test/",
      "https://h.test\\x/", "https://evil.test\\@good.test/", "https://[::1]@h.test/",
      // IPv6 literals
      "https://[::1/", "https://::1/", "https://[zz::1]/", "https://[::1]x/", "https://[]/",
      "https://[fe80::1%25eth0]/", "https://[1:2:3:4:5:6:7:8:9]/"};
  for (const std::string& text : bad) EXPECT_FALSE(Url::parse(text).has_value()) << text;
}

}  // namespace
}  // namespace vesk::net
