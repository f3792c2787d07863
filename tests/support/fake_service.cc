#include "support/fake_service.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include <httplib.h>
#include <openssl/ssl.h>

namespace vesk::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b));
}

// Names that the server library adds to the request's headers itself.
bool pseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

// Names match without regard to ASCII case and the first match wins. An absent header gives
// nullopt, which differs from a header sent with an empty value.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

FakeService::FakeService(const TestCa& ca) : ca_(&ca) {}

FakeService::FakeService() = default;

// stop() has to come first: handshakes on the server's threads use these contexts until the
// threads are joined.
FakeService::~FakeService() {
  stop();
  for (void* ctx : contexts_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
}

void FakeService::addHost(const std::string& sni) { addHost(sni, LeafSpec{sni, {sni}}); }

void FakeService::addHost(const std::string& sni, const LeafSpec& spec) {
  if (!ca_) throw std::logic_error("fake service: hosts need HTTPS");
  if (server_) throw std::logic_error("fake service: add hosts before start");
  hosts_.emplace_back(lower(sni), ca_->issue(spec));
}

// The pointer goes into hosts_, so a later addHost() may leave it dangling; take it once all hosts
// are added.
const TestCert* FakeService::certificateFor(const std::string& sni) const {
  for (const auto& [name, cert] : hosts_) {
    if (name == lower(sni)) return &cert;
  }
  return nullptr;
}

void FakeService::start(int port) {
  if (server_) return;
  // A dropped connection must not end the test process when the server writes to it.
  signal(SIGPIPE, SIG_IGN);
  if (ca_) {
    if (hosts_.empty()) throw std::logic_error("fake service: HTTPS needs a host");
    // One context per host, in the order of hosts_, since the SNI callback uses the same index for
    // both.
    for (const auto& [name, cert] : hosts_) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      if (!ctx || SSL_CTX_use_certificate(ctx, cert.cert()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, cert.key()) != 1) {
        throw std::runtime_error("fake service: TLS context");
      }
      contexts_.push_back(ctx);
    }
    server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
      const TestCert& first = hosts_.front().second;
      if (SSL_CTX_use_certificate(&ctx, first.cert()) != 1 ||
          SSL_CTX_use_PrivateKey(&ctx, first.key()) != 1) {
        return false;
      }
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      // A name that matches no host still returns OK, so the handshake goes on with the first
      // host's certificate set above. The callback is a plain function pointer and can't capture,
      // so the service reaches it through the servername argument.
      SSL_CTX_set_tlsext_servername_callback(
          &ctx, +[](SSL* ssl, int*, void* arg) -> int {
            auto* self = static_cast<FakeService*>(arg);
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            if (!name) return SSL_TLSEXT_ERR_OK;
            const std::string wanted = lower(name);
            for (size_t i = 0; i < self->hosts_.size(); ++i) {
              if (self->hosts_[i].first == wanted) {
                SSL_set_SSL_CTX(ssl, static_cast<SSL_CTX*>(self->contexts_[i]));
                break;
              }
            }
            return SSL_TLSEXT_ERR_OK;
          });
      SSL_CTX_set_tlsext_servername_arg(&ctx, this);
      return true;
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake service: server set-up failed");

  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this each answer waits for an ACK.
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(&req, &res);
  };
  // One catch-all route per method; the scripted table below does the matching.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

  if (port > 0) {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("fake service: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop has begun would be lost and the join would hang; the
  // socket already listens, so this wait is short.
  while (!server_->is_running()) std::this_thread::yield();
}

void FakeService::stop() {
  if (!server_) return;
  {
    // Handlers are woken before the join, because the server thread ends only after its workers; a
    // hanging reply would block it for good. The flag changes under the mutex so that a handler
    // between its check and its wait can't miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void FakeService::route(const std::string& method, const std::string& path, Reply reply) {
  route(method, path, [reply](const LoggedRequest&) { return reply; });
}

void FakeService::route(const std::string& method, const std::string& path, ReplyFn fn) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(fn);
}

// An exact method beats "*". The function is returned as a copy and called without the lock, so a
// reply function may itself call route() or requestCount().
ReplyFn FakeService::find(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find({method, path}); it != routes_.end()) return it->second;
  if (auto it = routes_.find({"*", path}); it != routes_.end()) return it->second;
  return nullptr;
}

void FakeService::handle(const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);

  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  // For "/a?x=1" the query is "x=1", taken from the target as sent; without a question mark it
  // stays empty.
  if (size_t q = req.target.find('?'); q != std::string::npos)
    entry.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    if (!pseudoHeader(name)) entry.headers.emplace_back(name, value);
  }
  entry.body = req.body;
  entry.connection = req.remote_port;
  if (req.ssl) {
    if (const char* name = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name)) entry.sni = name;
  }

  // The reply is made before the request is logged, so a reply function doesn't yet find its own
  // request in the log.
  ReplyFn fn = find(entry.method, entry.path);
  Reply reply = fn ? fn(entry) : Reply{404, {}, "no route"};
  uint64_t release = 0;
  {
    // The release count is read in the same step as the logging. If a test waits for the request
    // and then calls releaseHangs(), the count goes from, say, 0 to 1, and the handler that holds
    // 0 goes on, even if it was still in its delay.
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
    release = hangRelease_;
  }
  changed_.notify_all();

  {
    std::unique_lock lock(mutex_);
    if (reply.delay.count() > 0) {
      changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    if (reply.action == Reply::Action::hang) {
      changed_.wait(lock, [&] { return stopping_ || hangRelease_ != release; });
      reply.action = Reply::Action::drop;
    }
  }

  if (reply.action == Reply::Action::drop) {
    // With the socket shut down here, the library's own later write fails and the client gets no
    // status line.
    if (req.ssl) {
      ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      return;
    }
    // Without the socket at hand, a body that never comes cuts the answer short.
    res.status = reply.status;
    res.set_content_provider(1024, "text/plain",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }

  // The scripted answer goes out as it is: the server library would otherwise answer a
  // "range" request by cutting the body and adding its own content-range.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = reply.status;
  std::string contentType = "text/plain";
  for (const auto& [name, value] : reply.headers) {
    if (sameName(name, "Content-Type")) {
      contentType = value;
    } else {
      res.set_header(name, value);
    }
  }
  if (reply.chunked) {
    res.set_chunked_content_provider(contentType,
                                     [body = reply.body](size_t offset, httplib::DataSink& sink) {
                                       // The offset is what has been sent so far. A body of 5000
                                       // bytes goes out as 4096 and then 904, and the call at
                                       // offset 5000 ends it; an empty body ends at the first
                                       // call. The provider owns a copy of the body because it
                                       // runs after handle() has returned.
                                       if (offset < body.size()) {
                                         size_t n = std::min<size_t>(4096, body.size() - offset);
                                         sink.write(body.data() + offset, n);
                                       } else {
                                         sink.done();
                                       }
                                       return true;
                                     });
    return;
  }
  res.set_content(reply.body, contentType);
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

size_t FakeService::requestCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

bool FakeService::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

void FakeService::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeService::releaseHangs() {
  {
    // Counting up, unlike setting a flag, frees just the requests logged so far; a later hang
    // reads the new number and waits again.
    std::lock_guard lock(mutex_);
    ++hangRelease_;
  }
  changed_.notify_all();
}

}  // namespace vesk::testing
