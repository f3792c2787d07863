/*
 * Listens on a free loopback port and runs a thread for accepting and one more for each client,
 * which reads the CONNECT request, looks up its target and then copies bytes both ways until a
 * side ends. The threads share the wake pipe, which stop() writes to, and the mutex, which guards
 * the worker list and the recorded targets. The target table is not changed after construction, so
 * workers read it without the lock.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vesk::testing {

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so this loops until the rest is gone. MSG_NOSIGNAL
// turns a peer that has closed into a false result instead of a SIGPIPE that would end the test
// program.
bool writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(std::map<std::string, int> targets) : targets_(std::move(targets)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("proxy: pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("proxy: listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::stop() {
  // The exchange lets one call do the work; the destructor after an explicit stop() returns here.
  if (stopped_.exchange(true)) return;
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // The acceptor goes first: once it has ended, no worker can be added behind the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The threads are joined outside the lock, because serve() takes the same mutex and would
    // otherwise deadlock with the join.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

void ConnectProxy::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is not read by any thread, so the pipe stays readable and wakes them all.
    if (fds[1].revents) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  std::string target;
  if (end != std::string::npos && head.starts_with("CONNECT ")) {
    // 8 is the length of "CONNECT ". For "CONNECT a.test:443 HTTP/1.1" the next space is at 18, so
    // the target is the 10 characters "a.test:443".
    size_t space = head.find(' ', 8);
    if (space != std::string::npos) target = head.substr(8, space - 8);
  }
  {
    // Recorded before the lookup, so refused targets are listed too.
    std::lock_guard lock(mutex_);
    if (!target.empty()) connects_.push_back(target);
  }
  auto it = targets_.find(target);
  int upstream = it == targets_.end() ? -1 : connectLoopback(it->second);
  if (upstream < 0) {
    const char* refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, refusal, std::char_traits<char>::length(refusal));
    ::close(client);
    return;
  }
  const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool alive = writeAll(client, ok, std::char_traits<char>::length(ok));
  // Bytes that came after the head belong to the tunnel.
  if (alive && end + 4 < head.size()) {
    alive = writeAll(upstream, head.data() + end + 4, head.size() - end - 4);
  }
  while (alive) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 || fds[2].revents) break;
    for (int i = 0; i < 2 && alive; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // End of stream or an error on either side ends both directions.
      alive = n > 0 && writeAll(i == 0 ? upstream : client, buf, static_cast<size_t>(n));
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace vesk::testing
