/*
 * Speaks HTTP/1.x over non-blocking sockets, with GnuTLS for https, as coroutines that wait
 * through the GLib main loop. A fetch registers an InFlight, then run follows redirects while
 * exchange picks a route, takes a pooled Conn or opens one, and onWire writes the request and
 * reads the answer. Timers, cancellation and close all end a request the same way: cutRequest
 * records the error and fails the wait in progress. Impl holds the open requests and the idle pool
 * without locks, so calls must stay on the thread that runs the loop.
 */
#include "core/net/http_transport.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "core/async/completer.h"
#include "core/diag/log.h"
#include "core/net/http_wire.h"
#include "core/net/proxy_rule.h"

namespace vesk::net {

namespace transport_detail {

// The stages of one exchange in order; each has its own limit, and phaseTimeout turns the stage
// into the kind of error reported.
enum class Phase { connect, send, receive, body };

struct InFlight;
struct Conn;

}  // namespace transport_detail

using namespace transport_detail;

namespace {

// A pooled connection unused for this long is closed.
constexpr guint kIdleSeconds = 118;
constexpr size_t kReadSize = 16 * 1024;

// A header value must not end the line early: that would let it add headers of its own.
bool isFieldValue(std::string_view s) {
  // The length is given because a view built from the bare literal would end at its NUL and miss
  // that character.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<milliseconds> limitFor(const HttpLimits& limits, Phase phase) {
  switch (phase) {
    case Phase::connect:
      return limits.connect;
    case Phase::send:
      return limits.send;
    case Phase::receive:
      return limits.receive;
    case Phase::body:
      return limits.body ? limits.body : limits.receive;
  }
  return std::nullopt;
}

HttpError phaseTimeout(Phase phase, milliseconds limit) {
  const std::string ms = std::to_string(limit.count()) + " ms";
  switch (phase) {
    case Phase::connect:
      return HttpError(HttpErrorKind::connectTimeout, "The connection was not ready within " + ms);
    case Phase::send:
      return HttpError(HttpErrorKind::sendTimeout, "The request was not sent within " + ms);
    case Phase::receive:
      return HttpError(HttpErrorKind::receiveTimeout, "No response headers within " + ms);
    case Phase::body:
      return HttpError(HttpErrorKind::receiveTimeout, "The response body did not end within " + ms);
  }
  return HttpError(HttpErrorKind::other, "timed out");
}

// The connection failed under a request: its phase says what that means.
struct IoFailure {
  std::string text;
};

// The connection ended before the first byte of an answer; a reused one may have been closed
// by the server while idle.
struct Unanswered : IoFailure {};

// Where the system keeps its trusted authorities, in the layouts distributions use.
constexpr const char* kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                          "/etc/pki/tls/certs/ca-bundle.crt",
                                          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

}  // namespace

// Held by shared_ptr: a running fetch keeps its own reference, while connections and requests
// point back weakly, so no cycle forms.
struct HttpTransport::Impl : std::enable_shared_from_this<Impl> {
  TransportConfig config;
  std::shared_ptr<const TlsHook> hook;
  std::set<std::shared_ptr<InFlight>> active;
  std::multimap<std::string, std::unique_ptr<Conn>> idle;
  bool closed = false;

  std::shared_ptr<InFlight> begin(HttpRequest request);
  Task<HttpResponse> run(std::shared_ptr<InFlight> f);
  Task<HttpResponse> exchange(std::shared_ptr<InFlight> f, const Url& url);
  Task<std::unique_ptr<Conn>> open(std::shared_ptr<InFlight> f, const Url& url,
                                   const ProxyRoute& route, std::string key);
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void putIdle(std::unique_ptr<Conn> conn);
  void dropIdle(Conn* conn);
  void close();
};

namespace transport_detail {

// One socket with its TLS session. The session and the idle timer hold this object's plain
// address, so it must stay where it was allocated; it is passed around by unique_ptr.
struct Conn {
  std::weak_ptr<HttpTransport::Impl> owner;
  int fd = -1;
  gnutls_session_t tls = nullptr;
  std::string key;
  // Bytes read past what was consumed.
  std::string pending;
  guint idleTimer = 0;
  // The handshake's checks: the name to verify, the hook and what they decided.
  std::string host;
  // The CA bundle to trust; empty: the system's.
  std::string bundle;
  std::shared_ptr<const TlsHook> hook;
  // Written by checkPeer inside the handshake and read by handshake afterwards, since GnuTLS
  // itself passes on only an error code.
  std::optional<std::string> refusal;
  std::optional<std::string> badCertificate;

  ~Conn() {
    // The timer goes first because its callback would use the freed object; the session is
    // released before the descriptor it works on is closed.
    if (idleTimer) g_source_remove(idleTimer);
    if (tls) gnutls_deinit(tls);
    if (fd >= 0) ::close(fd);
  }
};

// The state of one fetch across all its redirects and routes. Timers point at it directly, so
// stopTimers must run before it goes; fetch sees to that.
struct InFlight {
  std::weak_ptr<HttpTransport::Impl> owner;
  HttpRequest request;
  // The request's URL, as begin read it.
  Url url;
  // Worked out once for the first URL; redirects use the same list and start from the route in
  // use.
  std::vector<ProxyRoute> routes;
  size_t route = 0;
  Phase phase = Phase::connect;
  guint phaseTimer = 0;
  guint stallTimer = 0;
  // Keeps the stall limit off while a connection is being made; onWire sets it.
  bool connectionReady = false;
  // The TLS hook refused the server: no other route is tried.
  bool refused = false;
  CancelRegistration cancelled;
  // Set once the request is cut (cancelled, timed out, closed): every wait throws it.
  std::optional<HttpError> cut;
  // Fails the wait in progress, if any.
  std::function<void(std::exception_ptr)> interrupt;

  bool hasBody() const { return request.body.has_value(); }
  bool idempotent() const { return request.method == "GET" || request.method == "HEAD"; }

  void stopTimers() {
    if (phaseTimer) g_source_remove(phaseTimer);
    if (stallTimer) g_source_remove(stallTimer);
    phaseTimer = stallTimer = 0;
  }
};

}  // namespace transport_detail

namespace {

// Ends a request from outside its coroutine. The first reason stands: a cancellation after a
// timeout still reports the timeout. With no wait in progress the error is thrown at the
// coroutine's next check of cut.
void cutRequest(InFlight& f, HttpError error) {
  if (!f.cut) f.cut = std::move(error);
  // Taken out before the call, because failing the wait may resume the coroutine and, on another
  // route, lead it to a new wait with an interrupt of its own.
  auto interrupt = std::exchange(f.interrupt, nullptr);
  if (interrupt) interrupt(std::make_exception_ptr(*f.cut));
}

// Awaits `done` unless the request is cut first.
template <class T>
Task<T> unlessCut(std::shared_ptr<InFlight> f, Completer<T> done) {
  // A cut that came between two waits is seen here, as no interrupt was set to receive it.
  if (f->cut) throw *f->cut;
  f->interrupt = [done](std::exception_ptr e) mutable { done.fail(e); };
  // Clears the interrupt however the wait ends, so a later cut does not reach a wait that is over.
  // There is room for one wait per request at a time.
  struct Clear {
    InFlight* f;
    ~Clear() { f->interrupt = nullptr; }
  } clear{f.get()};
  co_return co_await done;
}

// Waits until fd is ready for `condition` (or failed: the next call says how).
Task<void> waitFd(std::shared_ptr<InFlight> f, int fd, GIOCondition condition) {
  Signal ready;
  // Removes the watch when a cut ends the wait early; otherwise the loop would go on polling a
  // descriptor that is about to be closed.
  struct Watch {
    guint id = 0;
    ~Watch() {
      if (id) g_source_remove(id);
    }
  } watch;
  watch.id = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(condition | G_IO_ERR | G_IO_HUP),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        Signal signal = *static_cast<Signal*>(data);
        signal.complete({});
        return G_SOURCE_REMOVE;
      },
      new Signal(ready), [](gpointer data) { delete static_cast<Signal*>(data); });
  co_await unlessCut(f, ready);
  watch.id = 0;  // a fired watch is already gone
}

void restartStall(InFlight& f);

gboolean onStall(gpointer data) {
  auto& f = *static_cast<InFlight*>(data);
  // The id is cleared first: the source ends with this return, and the cut may resume the request
  // at once and reach stopTimers, which must not remove it again. f is not touched after the cut,
  // since the request may be gone by then.
  f.stallTimer = 0;
  cutRequest(f, HttpError(HttpErrorKind::receiveTimeout,
                          "No data arrived within " +
                              std::to_string(f.request.limits.stall->count()) + " ms"));
  return G_SOURCE_REMOVE;
}

// Data moved: the stall limit counts again from now.
void restartStall(InFlight& f) {
  if (!f.request.limits.stall || !f.connectionReady) return;
  if (f.stallTimer) g_source_remove(f.stallTimer);
  // Rounded up to whole seconds and at least one: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms
  // gives 1. The reported text still names the limit in milliseconds.
  const int64_t seconds = std::max<int64_t>(1, (f.request.limits.stall->count() + 999) / 1000);
  f.stallTimer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::min<int64_t>(seconds, G_MAXUINT)), onStall, &f,
      nullptr);
}

gboolean onPhaseTimeout(gpointer data) {
  auto& f = *static_cast<InFlight*>(data);
  f.phaseTimer = 0;
  cutRequest(f,
             phaseTimeout(f.phase, limitFor(f.request.limits, f.phase).value_or(milliseconds(0))));
  return G_SOURCE_REMOVE;
}

void enterPhase(InFlight& f, Phase phase) {
  // Each phase starts with its full limit: time left over from the one before is neither added nor
  // taken away.
  f.phase = phase;
  if (f.phaseTimer) {
    g_source_remove(f.phaseTimer);
    f.phaseTimer = 0;
  }
  auto limit = limitFor(f.request.limits, phase);
  if (!limit) return;
  // A negative limit becomes 0, which fires on the loop's next turn; a huge one is capped at what
  // the timer can hold.
  auto ms = std::clamp<int64_t>(limit->count(), 0, G_MAXUINT);
  f.phaseTimer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), onPhaseTimeout, &f, nullptr);
}

// --- Bytes on a connection ---------------------------------------------------------------

ssize_t pushBytes(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
  // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE, which by default ends the
  // process. errno is left for GnuTLS to read.
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

ssize_t pullBytes(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
  return ::recv(fd, data, size, 0);
}

// What a TLS call that could not go on waits for.
GIOCondition tlsWaitsFor(gnutls_session_t tls) {
  return gnutls_record_get_direction(tls) ? G_IO_OUT : G_IO_IN;
}

// Errors that mean the peer went away. When reading they count as the end of the stream, when
// writing as an unanswered request.
bool closedBeneath(int error) {
  return error == EPIPE || error == ECONNRESET || error == ECONNABORTED || error == ENOTCONN;
}

// Reads what is there into conn.pending; false at the end of the stream.
Task<bool> fill(std::shared_ptr<InFlight> f, Conn& conn) {
  char buffer[kReadSize];
  while (true) {
    if (f->cut) throw *f->cut;
    if (conn.tls) {
      const ssize_t n = gnutls_record_recv(conn.tls, buffer, sizeof buffer);
      if (n > 0) {
        conn.pending.append(buffer, static_cast<size_t>(n));
        restartStall(*f);
        co_return true;
      }
      // A reset counts as the end: what was read so far says whether that is a failure.
      if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION || n == GNUTLS_E_PULL_ERROR) {
        co_return false;
      }
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_AGAIN) {
        co_await waitFd(f, conn.fd, tlsWaitsFor(conn.tls));
        continue;
      }
      throw IoFailure{gnutls_strerror(static_cast<int>(n))};
    }
    const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      conn.pending.append(buffer, static_cast<size_t>(n));
      restartStall(*f);
      co_return true;
    }
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_await waitFd(f, conn.fd, G_IO_IN);
      continue;
    }
    if (closedBeneath(errno)) co_return false;
    throw IoFailure{std::strerror(errno)};
  }
}

Task<void> writeAll(std::shared_ptr<InFlight> f, Conn& conn, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (f->cut) throw *f->cut;
    // done moves on only by what was accepted, so after a would-block the next call repeats the
    // same pointer and size, as GnuTLS asks.
    const size_t size = std::min<size_t>(data.size() - done, 64 * 1024);
    if (conn.tls) {
      const ssize_t n = gnutls_record_send(conn.tls, data.data() + done, size);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        restartStall(*f);
        continue;
      }
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_AGAIN) {
        co_await waitFd(f, conn.fd, tlsWaitsFor(conn.tls));
        continue;
      }
      if (n == GNUTLS_E_PUSH_ERROR || n == GNUTLS_E_PREMATURE_TERMINATION) {
        // Unanswered rather than a plain failure: on a pooled connection this is how an earlier
        // close by the server can show, and exchange may then send the request again.
        throw Unanswered{{"The connection closed while the request was sent"}};
      }
      throw IoFailure{gnutls_strerror(static_cast<int>(n))};
    }
    const ssize_t n = ::send(conn.fd, data.data() + done, size, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      restartStall(*f);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_await waitFd(f, conn.fd, G_IO_OUT);
      continue;
    }
    if (closedBeneath(errno))
      throw Unanswered{{"The connection closed while the request was sent"}};
    throw IoFailure{std::strerror(errno)};
  }
}

// Whether an idle connection can carry another request: the server did not close it and
// sent nothing unasked.
bool stillOpen(Conn& conn) {
  if (!conn.pending.empty()) return false;
  pollfd p{conn.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (conn.tls) {
    // A TLS 1.3 server may send session tickets after the handshake; those are no data.
    char byte;
    // Reading makes GnuTLS work through such records; would-block with nothing buffered means
    // there was no application data among them. A byte that does come out is lost, but the
    // connection is then given up anyway.
    const ssize_t n = gnutls_record_recv(conn.tls, &byte, 1);
    return n == GNUTLS_E_AGAIN && gnutls_record_check_pending(conn.tls) == 0;
  }
  char byte;
  // Zero means the server closed, a byte means it sent something unasked; only would-block leaves
  // the connection usable.
  const ssize_t n = ::recv(conn.fd, &byte, 1, MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// --- Connecting ----------------------------------------------------------------------------

using Address = std::pair<sockaddr_storage, socklen_t>;

// The socket address of `address` at `port`.
std::optional<Address> socketAddress(GInetAddress* address, int port) {
  GSocketAddress* sa = g_inet_socket_address_new(address, static_cast<guint16>(port));
  Address a{};
  const gssize size = g_socket_address_get_native_size(sa);
  const bool made = size > 0 && static_cast<size_t>(size) <= sizeof a.first &&
                    g_socket_address_to_native(sa, &a.first, sizeof a.first, nullptr);
  g_object_unref(sa);
  if (!made) return std::nullopt;
  a.second = static_cast<socklen_t>(size);
  return a;
}

Task<std::vector<Address>> resolve(std::shared_ptr<InFlight> f, std::string host, int port) {
  // A literal address needs no lookup; one that cannot be converted gives an empty list, which
  // connectTcp reports as no address.
  if (GInetAddress* literal = g_inet_address_new_from_string(host.c_str())) {
    auto a = socketAddress(literal, port);
    g_object_unref(literal);
    co_return a ? std::vector<Address>{*a} : std::vector<Address>{};
  }
  using Found = std::vector<Address>;
  Completer<Found> found;
  GCancellable* cancellable = g_cancellable_new();
  struct Stop {
    GCancellable* c;
    ~Stop() {
      g_cancellable_cancel(c);
      g_object_unref(c);
    }
  } stop{cancellable};
  struct Ask {
    Completer<Found> found;
    int port;
  };
  GResolver* resolver = g_resolver_get_default();
  g_resolver_lookup_by_name_async(
      resolver, host.c_str(), cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback runs after a cancel too, possibly when the coroutine is gone, so it uses
        // just what Ask carries and frees it.
        std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        GError* error = nullptr;
        GList* list = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
        Found out;
        for (GList* it = list; it; it = it->next) {
          if (auto a = socketAddress(G_INET_ADDRESS(it->data), ask->port)) out.push_back(*a);
        }
        g_resolver_free_addresses(list);
        Completer<Found> found = ask->found;
        if (out.empty()) {
          const std::string why = error ? error->message : "no address";
          found.fail(std::make_exception_ptr(IoFailure{"Could not resolve the host: " + why}));
        } else {
          found.complete(std::move(out));
        }
        if (error) g_error_free(error);
      },
      new Ask{found, port});
  g_object_unref(resolver);
  co_return co_await unlessCut(f, found);
}

// Tries the addresses in the resolver's order and returns the first that connects; all of them
// share the one connect limit. A cut leaves through the exception and ends the whole search, not
// just the current address.
Task<int> connectTcp(std::shared_ptr<InFlight> f, std::string host, int port) {
  std::vector<Address> addresses = co_await resolve(f, host, port);
  std::string lastError = "no address";
  for (const Address& a : addresses) {
    const int fd = ::socket(a.first.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Closes the socket on every way out except success: a failed address, or a cut during the
    // wait.
    struct Guard {
      int fd;
      ~Guard() {
        if (fd >= 0) ::close(fd);
      }
    } guard{fd};
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect usually answers EINPROGRESS; the socket then turns writable when it
    // has connected or failed, and SO_ERROR says which.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.first), a.second) != 0) {
      if (errno != EINPROGRESS) {
        lastError = std::strerror(errno);
        continue;
      }
      co_await waitFd(f, fd, G_IO_OUT);
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        lastError = std::strerror(error);
        continue;
      }
    }
    guard.fd = -1;
    co_return fd;
  }
  throw IoFailure{"Could not connect to " + host + " port " + std::to_string(port) + ": " +
                  lastError};
}

struct CertList {
  std::vector<gnutls_x509_crt_t> certs;
  ~CertList() {
    for (gnutls_x509_crt_t c : certs) gnutls_x509_crt_deinit(c);
  }
};

// The DER bytes of the subject, or of the issuer when issuer is set; empty on failure. Comparing
// raw bytes finds an issuer without interpreting its name.
std::string rawName(gnutls_x509_crt_t cert, bool issuer) {
  gnutls_datum_t dn{};
  const int got =
      issuer ? gnutls_x509_crt_get_raw_issuer_dn(cert, &dn) : gnutls_x509_crt_get_raw_dn(cert, &dn);
  if (got != GNUTLS_E_SUCCESS) return {};
  std::string out(reinterpret_cast<const char*>(dn.data), dn.size);
  gnutls_free(dn.data);
  return out;
}

// What was found in one bundle, by the raw name of the authority sought: each name is looked
// for once while the file stays the same.
struct BundleScan {
  dev_t device = 0;
  ino_t inode = 0;
  // No real file has this size, so a new entry never counts as the same file and is filled on
  // first use.
  off_t size = -1;
  timespec modified{};
  std::map<std::string, std::vector<std::string>> found;  // DER of each match
};

// Reads the bundle one certificate at a time and keeps the DER of those named in `sought`.
void scanBundle(const std::string& path, const std::set<std::string>& sought, BundleScan& scan) {
  // An empty entry is made for each name first, so a name the bundle lacks is remembered too and
  // not looked for again.
  for (const std::string& name : sought) scan.found[name];
  gnutls_datum_t file{};
  if (gnutls_load_file(path.c_str(), &file) < 0) return;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string_view text(reinterpret_cast<const char*>(file.data), file.size);
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    const size_t stop = end + kEnd.size();
    gnutls_datum_t pem{file.data + at, static_cast<unsigned>(stop - at)};
    // Moved on before anything can skip the rest, or a certificate that fails to load would be
    // found again forever.
    at = stop;
    gnutls_x509_crt_t cert = nullptr;
    if (gnutls_x509_crt_init(&cert) != GNUTLS_E_SUCCESS) continue;
    gnutls_datum_t der{};
    if (gnutls_x509_crt_import(cert, &pem, GNUTLS_X509_FMT_PEM) == GNUTLS_E_SUCCESS) {
      const std::string name = rawName(cert, false);
      if (sought.count(name) && gnutls_x509_crt_export2(cert, GNUTLS_X509_FMT_DER, &der) == 0) {
        scan.found[name].emplace_back(reinterpret_cast<const char*>(der.data), der.size);
        gnutls_free(der.data);
      }
    }
    gnutls_x509_crt_deinit(cert);
  }
  gnutls_free(file.data);
}

// The authorities in the bundle that may have issued one of the chain's certificates. Only
// those are kept: the whole system store parsed takes megabytes, and a handshake needs one or
// two of its entries.
void anchorsFor(const CertList& chain, const std::string& bundle, CertList& anchors) {
  // The chain's own names too: a server may send an authority that the store holds itself, and
  // the check then ends the chain there, as it would with the whole store.
  std::set<std::string> issuers;
  // For a server certificate issued by A and sent along with A, itself issued by R, the set holds
  // three names: the server's, A and R.
  for (gnutls_x509_crt_t c : chain.certs) {
    issuers.insert(rawName(c, true));
    issuers.insert(rawName(c, false));
  }
  std::string path = bundle;
  if (path.empty()) {
    for (const char* candidate : kSystemBundles) {
      if (::access(candidate, R_OK) == 0) {
        path = candidate;
        break;
      }
    }
  }
  struct stat now {};
  if (path.empty() || ::stat(path.c_str(), &now) != 0) return;
  static std::map<std::string, BundleScan> scans;
  BundleScan& scan = scans[path];
  const bool same = scan.device == now.st_dev && scan.inode == now.st_ino &&
                    scan.size == now.st_size && scan.modified.tv_sec == now.st_mtim.tv_sec &&
                    scan.modified.tv_nsec == now.st_mtim.tv_nsec;
  // A changed file is read anew; so is a cache that servers' made-up names have filled.
  if (!same || scan.found.size() > 64) {
    scan = BundleScan{now.st_dev, now.st_ino, now.st_size, now.st_mtim, {}};
  }
  // Only names not yet asked about cost a pass over the file; for a server met before, this set is
  // usually empty.
  std::set<std::string> unknown;
  for (const std::string& name : issuers) {
    if (!scan.found.count(name)) unknown.insert(name);
  }
  if (!unknown.empty()) scanBundle(path, unknown, scan);
  for (const std::string& name : issuers) {
    for (const std::string& der : scan.found[name]) {
      gnutls_x509_crt_t cert = nullptr;
      if (gnutls_x509_crt_init(&cert) != GNUTLS_E_SUCCESS) continue;
      gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                           static_cast<unsigned>(der.size())};
      if (gnutls_x509_crt_import(cert, &datum, GNUTLS_X509_FMT_DER) == GNUTLS_E_SUCCESS) {
        anchors.certs.push_back(cert);
      } else {
        gnutls_x509_crt_deinit(cert);
      }
    }
  }
}

// The ordinary checks of the peer's chain for `host`: nothing when it passes, else why not.
std::optional<std::string> chainProblem(const gnutls_datum_t* peers, unsigned count,
                                        const std::string& host, const std::string& bundle) {
  if (!peers || count == 0) return "The server sent no certificate";
  CertList chain;
  // At most 16 certificates are read; a longer chain is judged by its first 16.
  for (unsigned i = 0; i < count && i < 16; ++i) {
    gnutls_x509_crt_t cert = nullptr;
    if (gnutls_x509_crt_init(&cert) != GNUTLS_E_SUCCESS) return "Could not read the certificate";
    // Put in the list before the import, so it is freed also when the import fails.
    chain.certs.push_back(cert);
    if (gnutls_x509_crt_import(cert, &peers[i], GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) {
      return "The server's certificate is unreadable";
    }
  }
  CertList anchors;
  anchorsFor(chain, bundle, anchors);
  gnutls_x509_trust_list_t list = nullptr;
  if (gnutls_x509_trust_list_init(&list, 0) != GNUTLS_E_SUCCESS) return "Could not set up TLS";
  // The list owns the anchors it took from here on.
  const int added = gnutls_x509_trust_list_add_cas(list, anchors.certs.data(),
                                                   static_cast<unsigned>(anchors.certs.size()), 0);
  // Whatever the trust list took it will free, so it leaves anchors here, or it would be freed
  // twice.
  if (added > 0) anchors.certs.erase(anchors.certs.begin(), anchors.certs.begin() + added);
  // Besides the chain itself, the certificate must name this host and be meant for TLS servers.
  gnutls_typed_vdata_st checks[2] = {};
  checks[0].type = GNUTLS_DT_DNS_HOSTNAME;
  checks[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str()));
  checks[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  checks[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  unsigned status = 0;
  // A successful return means only that the check could run; the verdict is in status, where 0 is
  // a pass.
  const int verified = gnutls_x509_trust_list_verify_crt2(list, chain.certs.data(),
                                                          static_cast<unsigned>(chain.certs.size()),
                                                          checks, 2, 0, &status, nullptr);
  gnutls_x509_trust_list_deinit(list, 1);
  if (verified == GNUTLS_E_SUCCESS && status == 0) return std::nullopt;
  std::string why = "The server's certificate was not accepted";
  gnutls_datum_t text{};
  if (verified == GNUTLS_E_SUCCESS &&
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    why = std::string(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
  }
  return why;
}

// Runs inside the handshake once the server's certificates arrived: the chain and the name
// first, then the hook.
int checkPeer(gnutls_session_t session) {
  // Set by handshake before it starts; the Conn lives on the heap, so the address holds through
  // the waits.
  auto* conn = static_cast<Conn*>(gnutls_session_get_ptr(session));
  if (!conn) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  try {
    if (auto problem = chainProblem(peers, count, conn->host, conn->bundle)) {
      conn->badCertificate = std::move(problem);
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
  } catch (...) {
    // An exception must not travel through GnuTLS, which is C; it becomes a refusal.
    vesk::diag::caught("verifying a server's certificate");
    conn->badCertificate = "The server's certificate could not be verified";
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  if (!conn->hook || !*conn->hook) return 0;
  std::optional<std::string> refusal;
  try {
    // peers has at least one entry here, because chainProblem refuses an empty list; the first is
    // the server's own certificate.
    refusal =
        (*conn->hook)(std::span<const std::uint8_t>(peers[0].data, peers[0].size), conn->host);
  } catch (...) {
    vesk::diag::caught("checking a server's certificate");
    refusal = "The certificate check failed";
  }
  if (!refusal) return 0;
  conn->refusal = std::move(refusal);
  return GNUTLS_E_CERTIFICATE_ERROR;
}

// One set of credentials for every session: it holds no trust store, only the check above.
gnutls_certificate_credentials_t sessionCredentials() {
  // Built on first use and kept; a failed allocation is kept as well, as a null that handshake
  // checks for.
  static gnutls_certificate_credentials_t credentials = [] {
    gnutls_certificate_credentials_t c = nullptr;
    if (gnutls_certificate_allocate_credentials(&c) != GNUTLS_E_SUCCESS) return c;
    gnutls_certificate_set_verify_function(c, checkPeer);
    return c;
  }();
  return credentials;
}

// Sets up TLS on a connected socket and completes the handshake.
Task<void> handshake(std::shared_ptr<InFlight> f, Conn& conn, const std::string& caFile,
                     std::shared_ptr<const TlsHook> hook) {
  gnutls_certificate_credentials_t credentials = sessionCredentials();
  if (!credentials) throw IoFailure{"Could not set up TLS"};
  conn.bundle = caFile;
  conn.hook = std::move(hook);
  // No session is ever resumed: a resumed session would skip the checks above.
  if (gnutls_init(&conn.tls, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) !=
      GNUTLS_E_SUCCESS) {
    conn.tls = nullptr;
    throw IoFailure{"Could not set up TLS"};
  }
  gnutls_session_set_ptr(conn.tls, &conn);
  gnutls_set_default_priority(conn.tls);
  gnutls_credentials_set(conn.tls, GNUTLS_CRD_CERTIFICATE, credentials);
  // Server name indication carries DNS names only, so a literal address is not sent.
  if (!g_hostname_is_ip_address(conn.host.c_str())) {
    gnutls_server_name_set(conn.tls, GNUTLS_NAME_DNS, conn.host.data(), conn.host.size());
  }
  gnutls_transport_set_ptr(
      conn.tls, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(conn.fd)));
  gnutls_transport_set_push_function(conn.tls, pushBytes);
  gnutls_transport_set_pull_function(conn.tls, pullBytes);
  while (true) {
    const int result = gnutls_handshake(conn.tls);
    if (result == GNUTLS_E_SUCCESS) co_return;
    if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) {
      co_await waitFd(f, conn.fd, tlsWaitsFor(conn.tls));
      continue;
    }
    // The reasons left by checkPeer come before GnuTLS's own code. A refusal by the hook also bars
    // other routes, while a failed chain check does not set that flag.
    if (conn.refusal) {
      f->refused = true;
      throw std::move(HttpError(HttpErrorKind::connectionError, *conn.refusal).withTlsHandshake());
    }
    if (conn.badCertificate) throw HttpError(HttpErrorKind::badCertificate, *conn.badCertificate);
    throw std::move(HttpError(HttpErrorKind::connectionError,
                              std::string("The TLS handshake failed: ") + gnutls_strerror(result))
                        .withTlsHandshake());
  }
}

// The next final response head on the connection (interim ones skipped); nothing when the
// connection ended before any byte of it.
Task<std::optional<ResponseHead>> finalHead(std::shared_ptr<InFlight> f, Conn& conn) {
  // Bytes already there, or read later, turn a close into a failure inside the head; only a
  // connection silent throughout gives the empty result that onWire reports as Unanswered.
  bool received = !conn.pending.empty();
  while (true) {
    if (auto text = takeHead(conn.pending)) {
      ResponseHead head = parseResponseHead(*text);
      if (head.status >= 100 && head.status < 200) continue;
      co_return head;
    }
    if (!co_await fill(f, conn)) {
      if (!received) co_return std::nullopt;
      throw IoFailure{"The connection closed inside the response head"};
    }
    received = true;
  }
}

// Opens a tunnel through an HTTP proxy to host:port.
Task<void> tunnel(std::shared_ptr<InFlight> f, Conn& conn, const std::string& authority) {
  co_await writeAll(f, conn,
                    "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  const std::optional<ResponseHead> answer = co_await finalHead(f, conn);
  if (!answer) throw IoFailure{"The proxy closed the connection"};
  // Any 2xx opens the tunnel; every other final status counts as a failure to connect, so exchange
  // can go on to the next route.
  if (answer->status < 200 || answer->status > 299) {
    throw IoFailure{"The proxy refused the tunnel with status " + std::to_string(answer->status)};
  }
  // The TLS session reads from the socket itself and would never see bytes held in pending.
  if (!conn.pending.empty()) throw IoFailure{"The proxy spoke before the tunnel was up"};
}

std::string authorityOf(const Url& url, bool withDefaultPort) {
  std::string host = url.hostInUrl();
  if (withDefaultPort || url.port != Url::defaultPortOf(url.scheme)) {
    host += ":" + std::to_string(url.port);
  }
  return host;
}

// The request head as it goes on the wire.
std::string requestHead(const HttpRequest& r, const Url& url, bool absoluteForm) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) target += "?" + url.query;
  // A proxy for plain http needs the full URL; a server, also one behind a tunnel, gets path and
  // query. The fragment is in neither.
  if (absoluteForm) target = url.scheme + "://" + authorityOf(url, false) + target;
  std::string head = r.method + " " + target + " HTTP/1.1\r\n";
  if (!r.headers.has("Host")) head += "Host: " + authorityOf(url, false) + "\r\n";
  for (const auto& [name, value] : r.headers.fields()) {
    // The length is ours to state: the body is sent as it is.
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    head += name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
  }
  if (!r.headers.has("Accept")) head += "Accept: */*\r\n";
  // A body that is present but empty still states a length of 0; without a body the field is left
  // out.
  if (r.body) head += "Content-Length: " + std::to_string(r.body->size()) + "\r\n";
  head += "\r\n";
  return head;
}

// Hands a response's head to the sink once; false when the sink refused it.
bool sinkHead(const HttpRequest& r, int status, const HttpHeaders& headers) {
  try {
    return !r.sink->head || r.sink->head(status, headers);
  } catch (...) {
    vesk::diag::caught("reading a response's head");
    return false;
  }
}

HttpError sinkStopped() {
  return HttpError(HttpErrorKind::other, "The body sink stopped the transfer");
}

// Where a body goes: into the response, up to the request's limit, or to its sink.
struct BodyOut {
  std::shared_ptr<BodySink> sink;
  std::optional<size_t> limit;
  std::string kept;

  void tooLargeIf(uint64_t size) const {
    if (limit && size > *limit) {
      throw badResponse("The response is larger than " + std::to_string(*limit) + " bytes");
    }
  }
  void take(std::string_view piece) {
    if (piece.empty()) return;
    if (!sink) {
      // A body of exactly the limit passes. With a limit of 100, 90 bytes kept and a piece of 20,
      // the sum 110 is refused before anything is appended.
      tooLargeIf(kept.size() + piece.size());
      kept.append(piece);
      return;
    }
    bool more = false;
    try {
      more = !sink->chunk || sink->chunk(piece);
    } catch (...) {
      vesk::diag::caught("reading a response's body");
    }
    if (!more) throw sinkStopped();
  }
};

struct Answer {
  HttpResponse response;
  bool reusable = false;
};

// Reads `size` bytes of the body off the connection.
Task<void> readBody(std::shared_ptr<InFlight> f, Conn& conn, uint64_t size, BodyOut& out) {
  while (size > 0) {
    if (conn.pending.empty() && !co_await fill(f, conn)) {
      throw IoFailure{"The connection closed inside the body"};
    }
    // Takes no more than the body's share: with 10 bytes due and 14 pending, 10 go out and 4 stay
    // for the caller.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, conn.pending.size()));
    out.take(std::string_view(conn.pending).substr(0, take));
    conn.pending.erase(0, take);
    size -= take;
  }
}

// Reads a chunked body off the connection.
Task<void> readChunked(std::shared_ptr<InFlight> f, Conn& conn, BodyOut& out) {
  // The lambda is a coroutine that uses its captures after a wait, so it must outlive each task it
  // returns; every one is awaited on the spot.
  auto line = [&]() -> Task<std::string> {
    while (true) {
      if (size_t end = conn.pending.find('\n'); end != std::string::npos) {
        std::string text = conn.pending.substr(0, end);
        conn.pending.erase(0, end + 1);
        co_return std::string(trimmed(text));
      }
      // Checked only while no line end has been found, this bounds how much is gathered in search
      // of one.
      if (conn.pending.size() > 16 * 1024) throw badResponse("A chunk line is too long");
      if (!co_await fill(f, conn)) throw IoFailure{"The connection closed inside the body"};
    }
  };
  while (true) {
    // For a chunk of 5 with the text hello, the size line gives 5, readBody passes on the five
    // bytes, and the line after them must be blank before the next size is read. A size of 0 ends
    // the body.
    std::string sizeLine = co_await line();
    const uint64_t size = chunkSize(sizeLine);
    if (size == 0) {
      // Trailer fields, if any, up to the blank line.
      while (!(co_await line()).empty()) {
      }
      co_return;
    }
    co_await readBody(f, conn, size, out);
    if (!(co_await line()).empty()) throw badResponse("A chunk did not end where it said");
  }
}

// One request and its response on a ready connection.
Task<Answer> onWire(std::shared_ptr<InFlight> f, Conn& conn, const Url& url, bool absoluteForm) {
  const HttpRequest& r = f->request;
  f->connectionReady = true;
  restartStall(*f);
  // Without a body there is no send phase: writing the head already counts against the receive
  // limit.
  enterPhase(*f, f->hasBody() ? Phase::send : Phase::receive);
  std::string head = requestHead(r, url, absoluteForm);
  if (r.body && r.body->size() <= 16 * 1024) {
    co_await writeAll(f, conn, head + *r.body);
  } else {
    co_await writeAll(f, conn, head);
    if (r.body) co_await writeAll(f, conn, *r.body);
  }
  if (f->hasBody()) enterPhase(*f, Phase::receive);

  std::optional<ResponseHead> answered = co_await finalHead(f, conn);
  // Not a single byte came back, so exchange may repeat the request if it is a GET or HEAD on a
  // reused connection.
  if (!answered) throw Unanswered{{"The server sent no answer"}};
  ResponseHead& response = *answered;

  enterPhase(*f, Phase::body);
  const bool chunked = listHas(response.headers, "Transfer-Encoding", "chunked");
  // These answers have no body even when they state a length, as a HEAD answer may; reading for
  // one would wait for bytes that never come.
  const bool noBody = r.method == "HEAD" || response.status == 204 || response.status == 304;
  const std::optional<uint64_t> length =
      noBody || chunked ? std::optional<uint64_t>() : contentLength(response.headers);
  // A redirect that is followed is no final response: its body never reaches the sink.
  const bool followed = r.followRedirects && response.status >= 300 && response.status < 400 &&
                        response.headers.has("Location");
  // A followed redirect's body gathers in kept and is dropped; reading it through is what lets the
  // connection be reused.
  BodyOut body{followed ? nullptr : r.sink, r.maxBodyBytes, {}};
  if (length) body.tooLargeIf(*length);
  if (r.onHeaders) r.onHeaders();
  if (body.sink && !sinkHead(r, response.status, response.headers)) throw sinkStopped();

  Answer out;
  out.response.status = response.status;
  bool untilClose = false;
  if (noBody) {
  } else if (chunked) {
    co_await readChunked(f, conn, body);
  } else if (length) {
    co_await readBody(f, conn, *length, body);
  } else {
    // With neither chunks nor a length the close marks the end. Bytes that came with the head are
    // taken first, and the connection cannot be used again.
    untilClose = true;
    while (true) {
      body.take(conn.pending);
      conn.pending.clear();
      if (!co_await fill(f, conn)) break;
    }
  }
  if (!followed) out.response.body = std::move(body.kept);
  const bool keepAlive = response.minor >= 1
                             ? !listHas(response.headers, "Connection", "close")
                             : listHas(response.headers, "Connection", "keep-alive");
  // Bytes left in pending do not belong to this answer and would be taken for the next one's.
  out.reusable = keepAlive && !untilClose && conn.pending.empty() && !r.freshConnection;
  out.response.headers = std::move(response.headers);
  co_return out;
}

// Where a redirect leads, resolved against the URL that answered.
std::optional<Url> redirectTarget(const Url& base, const std::string& location) {
  if (auto absolute = Url::parse(location)) return absolute;
  if (location.starts_with("//")) return Url::parse(base.scheme + ":" + location);
  std::string path = location;
  if (!location.starts_with("/")) {
    // From /a/b the part up to the last slash is /a/, so c leads to /a/c. An empty path has no
    // slash: rfind gives npos, plus 1 is 0, and the root stands in.
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    path = (dir.empty() ? "/" : dir) + location;
  }
  return Url::parse(base.origin() + path);
}

}  // namespace

std::shared_ptr<InFlight> HttpTransport::Impl::begin(HttpRequest request) {
  if (closed) throw HttpError(HttpErrorKind::cancelled, "Transport closed");
  if (request.cancel.cancelled()) throw HttpError(HttpErrorKind::cancelled, "Request cancelled");
  auto url = Url::parse(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    throw HttpError(HttpErrorKind::other, "Invalid request URL");
  }
  if (!isToken(request.method)) throw HttpError(HttpErrorKind::other, "Invalid request method");
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name) || !isFieldValue(value)) {
      throw HttpError(HttpErrorKind::other, "Invalid request header");
    }
  }
  // The request's own rule goes before the transport's function; with neither, the connection is
  // direct.
  std::string rule = request.proxy      ? *request.proxy
                     : config.findProxy ? config.findProxy(*url)
                                        : std::string("DIRECT");
  auto routes = parseProxyRule(rule);
  if (!routes) throw HttpError(HttpErrorKind::other, "Invalid proxy rule");

  auto f = std::make_shared<InFlight>();
  f->owner = weak_from_this();
  f->request = std::move(request);
  f->url = std::move(*url);
  f->routes = std::move(*routes);
  std::weak_ptr<InFlight> weak = f;
  // Holds the request weakly: the request owns this registration, and a strong pointer in it would
  // keep both alive.
  f->cancelled = f->request.cancel.onCancel([weak] {
    if (auto flight = weak.lock()) {
      cutRequest(*flight, HttpError(HttpErrorKind::cancelled, "Request cancelled"));
    }
  });
  active.insert(f);
  return f;
}

Task<std::unique_ptr<Conn>> HttpTransport::Impl::open(std::shared_ptr<InFlight> f, const Url& url,
                                                      const ProxyRoute& route, std::string key) {
  auto conn = std::make_unique<Conn>();
  conn->owner = weak_from_this();
  conn->key = std::move(key);
  // The URL's name, even if connectTo sends the socket elsewhere below: the certificate is checked
  // against this.
  conn->host = url.host;
  std::string host = route.direct ? url.host : route.host;
  int port = route.direct ? url.port : route.port;
  // Only a direct connection is redirected: through a proxy the proxy is told the URL's host
  // and finds it itself (its routing rules go by host name).
  if (route.direct) {
    // The first entry that fits wins; a port of 0 matches any, and a toPort of 0 keeps the URL's
    // port.
    for (const ConnectTo& c : config.connectTo) {
      if (c.host == url.host && (c.port == 0 || c.port == url.port)) {
        host = c.toHost;
        port = c.toPort ? c.toPort : url.port;
        break;
      }
    }
  }
  conn->fd = co_await connectTcp(f, host, port);
  // The order matters: the tunnel is set up in clear text with the proxy, and TLS then runs inside
  // it to the server.
  if (!route.direct && url.scheme == "https") co_await tunnel(f, *conn, authorityOf(url, true));
  if (url.scheme == "https") co_await handshake(f, *conn, config.caFile, hook);
  co_return conn;
}

std::unique_ptr<Conn> HttpTransport::Impl::takeIdle(const std::string& key) {
  // Passes over dead connections, each closed as conn goes out of scope, until one is usable or
  // the key has none left.
  while (true) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    std::unique_ptr<Conn> conn = std::move(it->second);
    idle.erase(it);
    // Left running, its id would be overwritten by the next putIdle, and the old timer could fire
    // on a freed connection.
    if (conn->idleTimer) g_source_remove(conn->idleTimer);
    conn->idleTimer = 0;
    if (stillOpen(*conn)) return conn;
  }
}

void HttpTransport::Impl::putIdle(std::unique_ptr<Conn> conn) {
  // After close the pool stays empty: the connection is closed here as conn goes.
  if (closed) return;
  conn->idleTimer = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT_IDLE, kIdleSeconds,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Conn*>(data);
        // Cleared first, since dropIdle destroys the connection and its destructor would otherwise
        // remove the source that is running.
        c->idleTimer = 0;
        if (auto owner = c->owner.lock()) owner->dropIdle(c);
        return G_SOURCE_REMOVE;
      },
      conn.get(), nullptr);
  std::string key = conn->key;
  idle.emplace(std::move(key), std::move(conn));
}

void HttpTransport::Impl::dropIdle(Conn* conn) {
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->second.get() == conn) {
      idle.erase(it);
      return;
    }
  }
}

// Gets one answer for one URL: moves along the routes while connecting fails, and repeats the
// request at most once. An error on a ready connection does not itself change the route.
Task<HttpResponse> HttpTransport::Impl::exchange(std::shared_ptr<InFlight> f, const Url& url) {
  const HttpRequest& r = f->request;
  bool resent = false;
  while (true) {
    const ProxyRoute& route = f->routes[f->route];
    // Names scheme, host, port and route, with the port written out even if it is the default, so
    // that a pooled connection is reused only for the same server by the same way.
    const std::string key =
        url.scheme + "://" + authorityOf(url, true) + " via " +
        (route.direct ? std::string("direct") : route.host + ":" + std::to_string(route.port));
    f->connectionReady = false;
    enterPhase(*f, Phase::connect);
    std::unique_ptr<Conn> conn = r.freshConnection || resent ? nullptr : takeIdle(key);
    const bool reused = conn != nullptr;
    std::optional<HttpError> failed;
    if (!conn) {
      try {
        conn = co_await open(f, url, route, key);
      } catch (const HttpError& e) {
        failed = e;
      } catch (const IoFailure& e) {
        failed = HttpError(HttpErrorKind::connectionError, e.text);
      }
    }
    if (failed) {
      // Connecting failed: the rule's next route, unless the request was cut or a
      // certificate check refused the server.
      if (failed->kind() != HttpErrorKind::cancelled && f->route + 1 < f->routes.size() &&
          !closed && !f->refused) {
        ++f->route;
        // A connect timeout is stored as a cut; left there, it would fail the next route's first
        // wait at once.
        f->cut.reset();
        continue;
      }
      throw *failed;
    }

    std::optional<std::string> unanswered;
    std::optional<std::string> broken;
    Answer answer;
    // Unanswered comes first because it derives from IoFailure. An HttpError, such as a cut,
    // passes both and leaves directly, so a request that timed out is not sent again.
    try {
      answer = co_await onWire(f, *conn, url, !route.direct && url.scheme == "http");
    } catch (const Unanswered& e) {
      unanswered = e.text;
    } catch (const IoFailure& e) {
      broken = e.text;
    }
    if (unanswered) {
      // A reused connection may have been closed by the server while idle; only what may be
      // sent twice is sent again, on a fresh connection.
      if (reused && f->idempotent() && !resent) {
        // Stops a second repeat and also makes the next pass skip the pool, where another stale
        // connection could wait.
        resent = true;
        continue;
      }
      throw std::move(HttpError(HttpErrorKind::other,
                                reused ? "The connection closed before an answer" : *unanswered)
                          .withIoFailure());
    }
    if (broken) throw std::move(HttpError(HttpErrorKind::other, *broken).withIoFailure());
    if (answer.reusable) putIdle(std::move(conn));
    co_return std::move(answer.response);
  }
}

Task<HttpResponse> HttpTransport::Impl::run(std::shared_ptr<InFlight> f) {
  Url url = f->url;
  for (int hops = 0;; ++hops) {
    HttpResponse response = co_await exchange(f, url);
    Url answered = url;
    answered.fragment.clear();
    response.url = answered.toString();
    const int s = response.status;
    const auto location = response.headers.get("Location");
    if (!f->request.followRedirects || s < 300 || s >= 400 || !location) co_return response;
    // With a limit of 5, hops 0 to 4 are followed and the sixth redirect fails; with 0 the first
    // does.
    if (hops >= f->request.maxRedirects) {
      throw HttpError(HttpErrorKind::other, "Too many redirects");
    }
    std::optional<Url> next = redirectTarget(url, *location);
    if (!next) throw badResponse("The redirect leads nowhere");
    if (next->scheme != "http" && next->scheme != "https") {
      throw HttpError(HttpErrorKind::other, "Invalid redirect URL");
    }
    // As browsers do: a 303, and a POST answered by a 301 or 302, go on as a GET.
    if (s == 303 || ((s == 301 || s == 302) && f->request.method == "POST")) {
      // A HEAD stays a HEAD. 307 and 308 do not come here, so method and body are kept for them.
      if (f->request.method != "HEAD") f->request.method = "GET";
      f->request.body.reset();
      f->request.headers.remove("Content-Type");
    }
    // Credentials stay with the origin they were meant for.
    if (next->scheme != url.scheme || next->host != url.host || next->port != url.port) {
      // Taken off the request itself, so they do not return if a later redirect leads back to the
      // first origin.
      f->request.headers.remove("Authorization");
      f->request.headers.remove("Cookie");
    }
    url = std::move(*next);
  }
}

void HttpTransport::Impl::close() {
  if (closed) return;
  // Set before the cuts, so a request that resumes meanwhile cannot put a connection back or try
  // another route.
  closed = true;
  idle.clear();
  // A copy, because a cut request may finish at once and erase itself from active during the loop.
  std::vector<std::shared_ptr<InFlight>> open(active.begin(), active.end());
  for (auto& f : open) cutRequest(*f, HttpError(HttpErrorKind::cancelled, "Transport closed"));
}

HttpTransport::HttpTransport(TransportConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  if (impl_->config.tlsHook) impl_->hook = std::make_shared<const TlsHook>(impl_->config.tlsHook);
}

HttpTransport::~HttpTransport() { impl_->close(); }

Task<HttpResponse> HttpTransport::fetch(HttpRequest request) {
  // A reference of its own: the transport may be destroyed during the fetch, which cuts the
  // request, and cleaning up still needs Impl.
  auto impl = impl_;
  auto f = impl->begin(std::move(request));
  // Runs however the fetch ends, by an answer or a throw. The timers must stop here, since they
  // hold the request's plain address and would fire on freed memory.
  struct Settle {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<InFlight> f;
    ~Settle() {
      f->stopTimers();
      f->cancelled.reset();
      impl->active.erase(f);
    }
  } settle{impl, f};
  co_return co_await impl->run(f);
}

void HttpTransport::close() { impl_->close(); }

size_t HttpTransport::activeCount() const { return impl_->active.size(); }

}  // namespace vesk::net
