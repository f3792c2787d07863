#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace httplib {
class Server;
}

// The service as tests script it: an HTTPS (or plain HTTP) server on 127.0.0.1 with an
// ephemeral port. Over HTTPS it presents, per SNI name, a certificate issued by the test's
// CA. Routes answer per method and path; every request is logged. Clients reach it through
// the transport's connect-to seam, so SNI and verification stay real.
namespace vesk::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  Fields headers;     // names as the server read them
  std::string body;
  std::string sni;     // empty over plain HTTP or without SNI
  int connection = 0;  // the client's port: one value per connection

  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Action {
    respond,
    // Closes the connection without an answer (over plain HTTP: after the status line).
    drop,
    // Never answers; the handler is released by releaseHangs() or stop().
    hang,
  };
  int status = 200;
  Fields headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};
  Action action = Action::respond;
  // The body in chunked transfer coding, without a Content-Length.
  bool chunked = false;
};

using ReplyFn = std::function<Reply(const LoggedRequest&)>;

class FakeService {
 public:
  // HTTPS with certificates issued by ca; add hosts before start().
  explicit FakeService(const TestCa& ca);
  // Plain HTTP.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // A certificate that names sni alone.
  void addHost(const std::string& sni);
  // A certificate of that shape, shown when the client's SNI is sni. The first host added
  // is also shown for an unknown or missing SNI.
  void addHost(const std::string& sni, const LeafSpec& spec);
  const TestCert* certificateFor(const std::string& sni) const;

  // Listens on an ephemeral port, or on the given one (a test in a network namespace of its
  // own can use a fixed port that a program under test was built with).
  void start(int port = 0);
  // Releases hanging handlers and joins every thread.
  void stop();
  int port() const { return port_; }

  // Unrouted requests get 404 "no route". "*" as the method matches any method.
  void route(const std::string& method, const std::string& path, Reply reply);
  void route(const std::string& method, const std::string& path, ReplyFn fn);

  std::vector<LoggedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least count requests are logged; false when the limit passed first.
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void clearLog();
  void releaseHangs();

 private:
  void handle(const void* request, void* response);
  ReplyFn find(const std::string& method, const std::string& path) const;

  const TestCa* ca_ = nullptr;
  std::vector<std::pair<std::string, TestCert>> hosts_;
  std::vector<void*> contexts_;  // SSL_CTX per host, in the order of hosts_
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, ReplyFn> routes_;
  std::vector<LoggedRequest> log_;
  bool stopping_ = false;
  uint64_t hangRelease_ = 0;
};

}  // namespace vesk::testing
