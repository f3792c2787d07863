// The transport against the fake service: real TLS on loopback, real sockets, the GLib loop
// driven by blockOn.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "app/fake_service_fixture.h"
#include "core/async/block_on.h"
#include "core/net/http_client.h"
#include "core/net/http_transport.h"
#include "support/connect_proxy.h"
#include "support/fake_service.h"
#include "support/test_pki.h"

namespace vesk::net {
namespace {

using std::chrono::milliseconds;
using test::closedPort;
using testing::FakeService;
using testing::Reply;
using testing::TestCa;

// Drives HttpTransport through blockOn against two kinds of peer: the fixture's FakeService,
// reached over TLS on a loopback port, and raw sockets that send fixed bytes or stay silent. A
// test sets up its routes or peer, fetches, then checks the response or the HttpError, and often
// the service's log too, because the answer alone does not show how many requests arrived or on
// which connection. Route handlers touch the transport or a cancel source only by way of
// onMainLoop. Tests that leave a reply hanging call releaseHangs once the client side has failed.
constexpr const char* kHost = "api.vesk.test";
// The second certified name, needed where a redirect has to cross from one host to another.
constexpr const char* kOtherHost = "files.vesk.test";

// A listening socket that never accepts: the kernel completes TCP connects into its
// backlog, and nothing is ever read or answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port stays 0 and the kernel picks a free port; a fixed port could clash with
    // other tests running at the same time.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the buffer size and overwrites it, so it must be set before the
    // call.
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The chosen port exists only after bind, and comes back in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Lent to ScriptedServer, which accepts on it; this object still owns the descriptor and closes
  // it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers one plain HTTP request with the given bytes, as they stand, then closes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer) : listener_() {
    // Started in the constructor body, when listener_ is already listening. The lambda holds this,
    // so the object must stay in place until the destructor has joined the thread.
    thread_ = std::thread([this, answer = std::move(answer)] {
      // Blocks until a client connects or the destructor shuts the listener down; in the second
      // case it fails and the thread simply ends.
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the request head and no further, so this server suits
      // requests without a body. A client that closes early also ends the loop.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // One send may take only part of a long answer such as the 200 KB head, hence the loop.
      // MSG_NOSIGNAL matters because a client that refuses the answer may close first: the send
      // then fails instead of raising SIGPIPE, which would end the whole test process.
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // The request was read whole: closing now sends an end, not a reset.
      ::close(fd);
    });
  }
  // The shutdown has to come before the join: if no client ever connected, the thread is still
  // blocked in accept and the join would wait forever. The listener itself is closed only after
  // that, when the members are destroyed.
  ~ScriptedServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/x"; }

 private:
  SilentListener listener_;
  std::thread thread_;
};

// Runs fn on the GLib main thread; safe to call from a server thread.
void onMainLoop(std::function<void()> fn) {
  // Kept on the heap because the call can return before fn has run. GLib frees the box through the
  // destroy callback below, after the last use.
  auto* box = new std::function<void()>(std::move(fn));
  // The null context is the default one. While another thread owns it, the call is queued for that
  // thread; when nobody owns it, GLib may run the function at once on the calling thread, so
  // callers count on the main thread being inside its loop.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes it run once; a source that asked to continue would call fn again and again.
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Fixture that has the fake service running with certificates for both names before each test body
// starts, and builds configs, URLs and requests that point at it.
class TransportTest : public test::FakeServiceTest {
 protected:
  TransportTest() : FakeServiceTest("transport") {}
  void SetUp() override {
    FakeServiceTest::SetUp();
    // Both names are added before the start, so that their certificates are there for the first
    // handshake.
    service_.addHost(kHost);
    service_.addHost(kOtherHost);
    service_.start();
  }

  // Port 0 stands for the fixture's own service, whose port is read at the time of the call. Tests
  // pass another port to send the same URL to a closed port, a silent listener or a second
  // service.
  TransportConfig config(int port = 0) { return transportTo(kHost, port ? port : service_.port()); }

  // No port in the URL, so it means 443; the config leads the connection to the real loopback port
  // while the name in the URL stays the one that is verified.
  static std::string url(const std::string& path) { return std::string("https://") + kHost + path; }

  static HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = url(path);
    return r;
  }

  // Hides the base function of the same name, so the inner call must be qualified. It starts the
  // fetch and hands the running operation to the base to collect its error.
  static HttpError failureOf(HttpAdapter& adapter, HttpRequest request) {
    return FakeServiceTest::failureOf(adapter.fetch(std::move(request)));
  }
};

TEST_F(TransportTest, MethodHeadersAndBodyArriveAsSent) {
  struct Case {
    std::string method;
    // No body and an empty body are different cases: the first must send no Content-Type, the
    // second must still send the one it was given.
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt},  {"POST", R"({"code":"12345"})"},
      {"POST", ""},           {"PUT", "line one\r\nline two"},
      {"PATCH", "x"},         {"DELETE", std::nullopt},
      {"HEAD", std::nullopt},
  };
  service_.route("*", "/v1/echo",
                 Reply{201, {{"X-Answer", "yes"}, {"Content-Type", "text/plain"}}, "done"});
  HttpTransport transport(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with body" : ""));
    service_.clearLog();
    // The escaped slash must reach the server as %2F; a transport that decoded and rebuilt the
    // query would change it.
    HttpRequest r = get("/v1/echo?lang=en&x=%2F");
    r.method = c.method;
    r.body = c.body;
    r.headers.add("Authorization", "Bearer abc.def");
    if (c.body) r.headers.add("Content-Type", "application/json");
    HttpResponse response = blockOn(transport.fetch(r));

    EXPECT_EQ(response.status, 201);
    // Looked up in lower case although the route sets X-Answer, so the lookup has to ignore case.
    EXPECT_EQ(response.headers.get("x-answer"), "yes");
    // The route gives "done" for every method, but an answer to HEAD never carries a body.
    EXPECT_EQ(response.body, c.method == "HEAD" ? "" : "done");
    auto log = service_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, c.method);
    EXPECT_EQ(log[0].path, "/v1/echo");
    EXPECT_EQ(log[0].query, "lang=en&x=%2F");
    EXPECT_EQ(log[0].sni, kHost);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer abc.def");
    EXPECT_EQ(log[0].body, c.body.value_or(""));
    EXPECT_EQ(log[0].header("Content-Type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    // Some HTTP libraries add Expect: 100-continue to uploads by themselves, which would put an
    // extra exchange in front of the body.
    EXPECT_FALSE(log[0].header("Expect").has_value());
  }
}

TEST_F(TransportTest, BodyWithoutContentTypeGetsNoneAdded) {
  HttpTransport transport(config());
  HttpRequest r = get("/v1/any");
  r.method = "POST";
  // Shaped like a form, the kind of body for which an HTTP library may fill in a default type.
  r.body = "a=b";
  blockOn(transport.fetch(r));
  ASSERT_EQ(service_.requestCount(), 1u);
  EXPECT_FALSE(service_.requests()[0].header("Content-Type").has_value());
}

TEST_F(TransportTest, EveryStatusBelow600IsAResponse) {
  // Goes through HttpClient on top of the transport, so the rule is checked for what callers of
  // the client see.
  auto client = HttpClient::create(std::make_shared<HttpTransport>(config()));
  for (int status : {200, 204, 302, 401, 404, 503, 599}) {
    SCOPED_TRACE(status);
    // A 204 carries no body by definition.
    service_.route("GET", "/v1/status", Reply{status, {}, status == 204 ? "" : "body"});
    // The 302 comes back as it is too, since the request did not ask for redirects to be followed.
    EXPECT_EQ(blockOn(client->send(get("/v1/status"))).status, status);
  }
  // One past the upper edge: 599 is still a response, 600 is an error.
  service_.route("GET", "/v1/status", Reply{600, {}, "odd"});
  try {
    blockOn(client->send(get("/v1/status")));
    ADD_FAILURE() << "600 was taken as a response";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::badResponse);
    // The error still carries the odd response, so a caller can read the status that was refused.
    ASSERT_TRUE(e.response().has_value());
    EXPECT_EQ(e.response()->status, 600);
  }
}

TEST_F(TransportTest, ResponsesAreFramedAsTheirHeadersSay) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> body;  // none: the request fails
    // Bytes that break the protocol are badResponse. The two answers that merely stop too early
    // override this with other, as the connection failed rather than the format.
    HttpErrorKind kind = HttpErrorKind::badResponse;
  };
  // This head never ends, and the server closes after it, just as in the case of a head cut short.
  // The kind tells them apart: badResponse means the head was refused for its size, not for the
  // early end.
  const std::string big(200 * 1024, 'h');
  // In the first case Content-Length 5 keeps "hello" and leaves " and more" out. In the chunked
  // one, sizes 5 and 7 give "hello" and ", world", 12 bytes in all, with the extension and the
  // trailer left out of the body.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "hello"},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=x\r\nhello\r\n7\r\n, world\r\n0\r\nX-Sum: 1\r\n\r\n",
       "hello, world"},
      {"until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", "all of it"},
      {"an interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok",
       "ok"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", "old"},
      {"no status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt},
      {"lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", std::nullopt},
      {"an unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt},
      {"an unreadable chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       std::nullopt},
      {"a chunk longer than it said",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
       std::nullopt},
      {"a head without end", "HTTP/1.1 200 OK\r\nX-Big: " + big, std::nullopt},
      {"a malformed header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", std::nullopt},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal", std::nullopt,
       HttpErrorKind::other},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", std::nullopt, HttpErrorKind::other},
  };
  // Plain HTTP to a numeric address needs neither a CA file nor a connect rule, so the default
  // config will do.
  HttpTransport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case because a server answers a single connection.
    ScriptedServer server(c.answer);
    HttpRequest r;
    r.url = server.url();
    if (c.body) {
      EXPECT_EQ(blockOn(transport.fetch(r)).body, *c.body);
    } else {
      HttpError e = failureOf(transport, r);
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // ioFailure separates a broken connection from a complete but unreadable answer; it must
      // hold for exactly the cases of kind other.
      EXPECT_EQ(e.ioFailure(), c.kind == HttpErrorKind::other);
    }
  }
}

TEST_F(TransportTest, BodyLimitHoldsForEveryFraming) {
  // Each body is 11 bytes against a limit of 10. The first can be refused from its Content-Length.
  // The chunked one passes the limit only in its second chunk, 6 and then 6 + 5 = 11. The last has
  // no stated length, so only counting the bytes finds the excess.
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789a",
  };
  HttpTransport transport;
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    ScriptedServer server(answer);
    HttpRequest r;
    r.url = server.url();
    r.maxBodyBytes = 10;
    EXPECT_EQ(failureOf(transport, r).kind(), HttpErrorKind::badResponse);
  }
}

TEST_F(TransportTest, ClosedPortIsAConnectionError) {
  HttpTransport transport(config(closedPort()));
  HttpError e = failureOf(transport, get("/v1/version"));
  EXPECT_EQ(e.kind(), HttpErrorKind::connectionError);
  // The TCP connect itself was refused, so the failure must not be reported as one of the
  // handshake.
  EXPECT_FALSE(e.tlsHandshake());
}

TEST_F(TransportTest, PeerThatNeverCompletesTheHandshakeIsAConnectTimeout) {
  SilentListener silent;
  HttpTransport transport(config(silent.port()));
  HttpRequest r = get("/v1/version");
  // The kernel completes the TCP connect from the backlog, so only the TLS handshake is left
  // waiting. The connect limit must therefore cover the handshake as well.
  r.limits.connect = milliseconds(300);
  EXPECT_EQ(failureOf(transport, r).kind(), HttpErrorKind::connectTimeout);
}

TEST_F(TransportTest, ServerThatNeverReadsTheBodyIsASendTimeout) {
  SilentListener silent;
  // Without TLS there is no handshake to wait for: the connect succeeds and the stall falls in the
  // sending of the body.
  HttpTransport transport;
  HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/upload";
  // Far more than the loopback socket buffers hold.
  r.body = std::string(64 << 20, 'x');
  r.limits.send = milliseconds(300);
  EXPECT_EQ(failureOf(transport, r).kind(), HttpErrorKind::sendTimeout);
}

TEST_F(TransportTest, ServerThatNeverAnswersIsAReceiveTimeout) {
  service_.route("GET", "/v1/hang", Reply{.action = Reply::Action::hang});
  HttpTransport transport(config());
  HttpRequest r = get("/v1/hang");
  // Set far above the receive limit, so a slow handshake on a busy machine is not mistaken for the
  // timeout under test.
  r.limits.connect = milliseconds(5000);
  r.limits.receive = milliseconds(300);
  EXPECT_EQ(failureOf(transport, r).kind(), HttpErrorKind::receiveTimeout);
  // The request did arrive, and a timeout did not cause it to be sent again.
  EXPECT_EQ(service_.requestCount(), 1u);
  service_.releaseHangs();
}

TEST_F(TransportTest, CertificateFromAnUnknownCaIsABadCertificate) {
  // The service has the right name, but its issuer is not the CA the transport was given, so the
  // issuer is the only thing wrong.
  TestCa stranger("Stranger CA");
  FakeService other(stranger);
  other.addHost(kHost);
  other.start();
  HttpTransport transport(config(other.port()));
  EXPECT_EQ(failureOf(transport, get("/v1/version")).kind(), HttpErrorKind::badCertificate);
  // Verification comes before the request is written, so the service must have seen none.
  EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(TransportTest, CertificateForAnotherNameIsABadCertificate) {
  FakeService other(ca_);
  // The reverse of the unknown CA: the issuer is trusted and the name is wrong.
  other.addHost("someone-else.test");
  other.start();
  HttpTransport transport(config(other.port()));
  EXPECT_EQ(failureOf(transport, get("/v1/version")).kind(), HttpErrorKind::badCertificate);
}

TEST_F(TransportTest, AnAddressIsCheckedAgainstTheCertificatesAddresses) {
  struct Case {
    const char* certifiedAddress;
    bool accepted;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.certifiedAddress);
    FakeService byAddress(ca_);
    // No name is sent for an address, so the service answers with its first certificate.
    byAddress.addHost(c.certifiedAddress,
                      testing::LeafSpec{"by address", {}, {c.certifiedAddress}});
    byAddress.start();
    // No connect rule here: the URL's own address and port are used.
    HttpTransport transport(TransportConfig{.caFile = caFile_.string()});
    HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(byAddress.port()) + "/v1/version";
    if (c.accepted) {
      // No route is set, and the 404 shows that a whole HTTP exchange took place over the accepted
      // connection.
      EXPECT_EQ(blockOn(transport.fetch(r)).status, 404);
    } else {
      EXPECT_EQ(failureOf(transport, r).kind(), HttpErrorKind::badCertificate);
      EXPECT_EQ(byAddress.requestCount(), 0u);
    }
  }
}

TEST_F(TransportTest, DroppedConnectionIsAnIoFailure) {
  service_.route("GET", "/v1/drop", Reply{.action = Reply::Action::drop});
  HttpTransport transport(config());
  HttpError e = failureOf(transport, get("/v1/drop"));
  EXPECT_EQ(e.kind(), HttpErrorKind::other);
  // A caller can tell a lost connection by this flag, which the kind other alone does not say.
  EXPECT_TRUE(e.ioFailure());
}

TEST_F(TransportTest, OnlyGetIsSentAgainWhenAReusedConnectionDiesUnanswered) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    // The most times the service may see the request: 2 allows one repeat, 1 forbids it, because a
    // repeated write could take effect twice.
    size_t mostArrivals;
  };
  const Case cases[] = {
      {"POST", R"({"challenge_id":"c-1","code":"123456"})", 1},
      {"POST", "", 1},
      {"PUT", R"({"a":1})", 1},
      {"PATCH", R"({"a":1})", 1},
      {"DELETE", std::nullopt, 1},
      {"GET", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    // A new transport for each case, so no connection is left over from the case before.
    HttpTransport transport(config());
    // This first request opens the connection and leaves it in the pool. Its number must be noted
    // before the route is set, as the route decides by it.
    blockOn(transport.fetch(get("/v1/version")));
    const int pooled = service_.requests().back().connection;
    // The service closes the pooled connection without an answer, and answers any other.
    service_.route("*", "/v1/auth/telegram/otp/verify", [pooled](const testing::LoggedRequest& r) {
      return r.connection == pooled ? Reply{.action = Reply::Action::drop}
                                    : Reply{.status = 200, .body = "{}"};
    });
    // Drops the warm-up request from the log, so that only arrivals of the tested request are
    // counted.
    service_.clearLog();
    HttpRequest r = get("/v1/auth/telegram/otp/verify");
    r.method = c.method;
    r.body = c.body;
    std::optional<HttpResponse> response;
    std::optional<HttpError> failure;
    // Either outcome can be right, depending on the arrivals, so both are kept and judged below.
    try {
      response = blockOn(transport.fetch(r));
    } catch (const HttpError& e) {
      failure = e;
    }
    const size_t arrivals = service_.requestCount();
    EXPECT_GE(arrivals, 1u) << c.method;
    EXPECT_LE(arrivals, c.mostArrivals) << c.method;
    // A POST arrives once on the pooled connection, is dropped and must fail as an I/O failure. A
    // GET may arrive there, be dropped, and arrive again on a new connection that answers 200,
    // which makes 2 arrivals.
    if (arrivals == 1) {
      ASSERT_TRUE(failure) << c.method;
      EXPECT_TRUE(failure->ioFailure()) << c.method;
    } else {
      ASSERT_TRUE(response) << c.method;
      EXPECT_EQ(response->status, 200) << c.method;
    }
  }
}

TEST_F(TransportTest, CancelCutsARequestInFlight) {
  // Declared before the route because the handler holds it by reference and uses it from the main
  // loop.
  CancelSource cancel;
  service_.route("GET", "/v1/hang", [&](const testing::LoggedRequest&) {
    // Cancelling from the handler ensures that the request has reached the server and is truly in
    // flight. The call is passed to the main loop because the handler runs on a thread of the
    // service.
    onMainLoop([&] { cancel.cancel(); });
    return Reply{.action = Reply::Action::hang};
  });
  HttpTransport transport(config());
  HttpRequest r = get("/v1/hang");
  r.cancel = cancel.token();
  EXPECT_EQ(failureOf(transport, r).kind(), HttpErrorKind::cancelled);
  // By the time the caller sees the failure, the request must no longer be counted as active.
  EXPECT_EQ(transport.activeCount(), 0u);
  service_.releaseHangs();
}

TEST_F(TransportTest, CloseCutsOpenRequestsAndRefusesNewOnes) {
  // Shared, because the queued call holds a copy and must find the transport alive whenever the
  // loop gets to it.
  auto transport = std::make_shared<HttpTransport>(config());
  service_.route("GET", "/v1/hang", [&](const testing::LoggedRequest&) {
    onMainLoop([transport] { transport->close(); });
    return Reply{.action = Reply::Action::hang};
  });
  EXPECT_EQ(failureOf(*transport, get("/v1/hang")).kind(), HttpErrorKind::cancelled);
  // After the close even a route that would answer is refused, with the same kind as the request
  // that was cut.
  EXPECT_EQ(failureOf(*transport, get("/v1/version")).kind(), HttpErrorKind::cancelled);
  service_.releaseHangs();
}

// Points the proxy variables of the whole process at one address for as long as the object lives.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) setenv(name, proxy.c_str(), 1);
    // An exception list left in the environment could exempt the test host, and the test would
    // then pass without showing that the variables are ignored.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY",
                                           "all_proxy"};
};

TEST_F(TransportTest, EnvironmentProxyIsIgnoredAndAGivenProxyIsUsed) {
  // The proxy maps the name and port it is asked for to the fake service, so the test name never
  // has to be resolved.
  testing::ConnectProxy proxy({{std::string(kHost) + ":443", service_.port()}});
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));

  HttpTransport direct(config());
  EXPECT_EQ(blockOn(direct.fetch(get("/v1/version"))).status, 404);
  EXPECT_TRUE(proxy.connects().empty());
  EXPECT_EQ(service_.requestCount(), 1u);

  // The proxy is told the URL's host; SNI and verification stay with it.
  HttpTransport viaProxy(TransportConfig{.caFile = caFile_.string()});
  HttpRequest r = get("/v1/version");
  r.proxy = "PROXY 127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(blockOn(viaProxy.fetch(r)).status, 404);
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{std::string(kHost) + ":443"});
  ASSERT_EQ(service_.requestCount(), 2u);
  EXPECT_EQ(service_.requests()[1].sni, kHost);
}

TEST_F(TransportTest, ProxyRuleFallsBackToDirectOnlyWhenItSaysSo) {
  const std::string dead = "PROXY 127.0.0.1:" + std::to_string(closedPort());
  HttpTransport transport(config());

  HttpRequest withFallback = get("/v1/version");
  // Rules are tried from left to right: the dead proxy refuses, then DIRECT reaches the service.
  withFallback.proxy = dead + "; DIRECT";
  EXPECT_EQ(blockOn(transport.fetch(withFallback)).status, 404);
  EXPECT_EQ(service_.requestCount(), 1u);

  HttpRequest proxyOnly = get("/v1/version");
  proxyOnly.proxy = dead;
  EXPECT_EQ(failureOf(transport, proxyOnly).kind(), HttpErrorKind::connectionError);

  HttpRequest malformed = get("/v1/version");
  malformed.proxy = "SOCKS 127.0.0.1:1";
  // A rule the transport does not take is an error of its own, not a connection error, and is not
  // treated as DIRECT.
  EXPECT_EQ(failureOf(transport, malformed).kind(), HttpErrorKind::other);
  // Still the one request from the fallback case: neither failing request got through.
  EXPECT_EQ(service_.requestCount(), 1u);
}

TEST_F(TransportTest, TransportProxyRuleIsAskedPerRequest) {
  testing::ConnectProxy proxy({{std::string(kHost) + ":443", service_.port()}});
  std::vector<std::string> asked;
  TransportConfig c{.caFile = caFile_.string()};
  c.findProxy = [&](const Url& u) {
    asked.push_back(u.path);
    return "PROXY 127.0.0.1:" + std::to_string(proxy.port());
  };
  HttpTransport transport(c);
  blockOn(transport.fetch(get("/v1/a")));
  blockOn(transport.fetch(get("/v1/b")));
  // Asked once for each request and in order, even though the second could reuse the first one's
  // connection.
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1/a", "/v1/b"}));
  EXPECT_EQ(service_.requestCount(), 2u);
}

TEST_F(TransportTest, PooledConnectionIsReusedAndAFreshOneIsNot) {
  HttpTransport transport(config());
  // Returns the service's number for the connection that carried the request, which is how reuse
  // shows.
  auto send = [&](bool fresh) {
    HttpRequest r = get("/v1/version");
    r.freshConnection = fresh;
    blockOn(transport.fetch(r));
    return service_.requests().back().connection;
  };
  int pooled = send(false);
  EXPECT_EQ(send(false), pooled);
  int fresh1 = send(true);
  int fresh2 = send(true);
  // The fresh requests neither took the pooled connection nor pushed it out. Three different
  // numbers in the set below also show that fresh2 did not reuse fresh1.
  EXPECT_EQ(send(false), pooled);
  EXPECT_EQ((std::set<int>{pooled, fresh1, fresh2}).size(), 3u);
}

TEST_F(TransportTest, RefusingTlsHookStopsTheRequestBeforeAnyByteReachesTheServer) {
  std::vector<std::vector<std::uint8_t>> seen;
  std::vector<std::string> hosts;
  TransportConfig c = config();
  // A returned text refuses the connection; nullopt accepts it. The certificate bytes and the host
  // are views, so the test copies both.
  c.tlsHook = [&](std::span<const std::uint8_t> der,
                  std::string_view host) -> std::optional<std::string> {
    seen.emplace_back(der.begin(), der.end());
    hosts.emplace_back(host);
    return "API origin certificate is missing its ownership marker";
  };
  HttpTransport transport(c);
  HttpRequest r = get("/v1/version");
  r.method = "POST";
  r.body = "secret";
  HttpError e = failureOf(transport, r);

  EXPECT_EQ(e.kind(), HttpErrorKind::connectionError);
  // The kind is the same as for a closed port; this flag is what marks a refusal during the
  // handshake.
  EXPECT_TRUE(e.tlsHandshake());
  EXPECT_STREQ(e.what(), "API origin certificate is missing its ownership marker");
  EXPECT_EQ(service_.requestCount(), 0u);
  // Called once only: a refusal does not lead to another attempt.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], service_.certificateFor(kHost)->certDer());
  EXPECT_EQ(hosts, std::vector<std::string>{kHost});
}

TEST_F(TransportTest, TlsHookRunsOnlyAfterTheOrdinaryChecksPass) {
  int calls = 0;
  auto counting = [&](std::span<const std::uint8_t>,
                      std::string_view) -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  };
  FakeService wrongName(ca_);
  wrongName.addHost("someone-else.test");
  wrongName.start();
  TransportConfig c = config(wrongName.port());
  c.tlsHook = counting;
  HttpTransport refused(c);
  // The hook would accept, so the refusal comes from the ordinary name check, and the count of 0
  // shows the hook was not consulted.
  EXPECT_EQ(failureOf(refused, get("/v1/version")).kind(), HttpErrorKind::badCertificate);
  EXPECT_EQ(calls, 0);

  TransportConfig good = config();
  good.tlsHook = counting;
  HttpTransport accepted(good);
  EXPECT_EQ(blockOn(accepted.fetch(get("/v1/version"))).status, 404);
  EXPECT_EQ(calls, 1);
}

TEST_F(TransportTest, RedirectsAreNotFollowedUnlessAsked) {
  service_.route("GET", "/v1/old", Reply{302, {{"Location", "/v1/new"}}, ""});
  service_.route("GET", "/v1/new", Reply{200, {}, "new"});
  HttpTransport transport(config());

  HttpResponse response = blockOn(transport.fetch(get("/v1/old")));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.headers.get("Location"), "/v1/new");
  EXPECT_EQ(service_.requestCount(), 1u);

  HttpRequest follow = get("/v1/old");
  follow.followRedirects = true;
  follow.headers.add("Authorization", "Bearer abc.def");
  response = blockOn(transport.fetch(follow));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "new");
  // The URL is the final one, with the relative Location resolved against the first.
  EXPECT_EQ(response.url, url("/v1/new"));
  EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer abc.def");

  // Credentials are not sent on to another host.
  service_.route("GET", "/v1/away",
                 Reply{302, {{"Location", std::string("https://") + kOtherHost + "/v1/new"}}, ""});
  TransportConfig both = config();
  // The second host needs a rule of its own to the same loopback port; without it the connection
  // would depend on resolving a test name.
  both.connectTo.push_back({kOtherHost, 0, "127.0.0.1", service_.port()});
  HttpTransport across(both);
  HttpRequest away = get("/v1/away");
  away.followRedirects = true;
  away.headers.add("Authorization", "Bearer abc.def");
  away.headers.add("Cookie", "session=1");
  response = blockOn(across.fetch(away));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.url, std::string("https://") + kOtherHost + "/v1/new");
  const auto log = service_.requests();
  ASSERT_FALSE(log.empty());
  const auto& last = log.back();
  // The SNI shows that the last request really went to the other host, so the missing headers are
  // not those of some earlier hop.
  EXPECT_EQ(last.sni, kOtherHost);
  EXPECT_FALSE(last.header("Authorization").has_value());
  EXPECT_FALSE(last.header("Cookie").has_value());
}

}  // namespace
}  // namespace vesk::net
