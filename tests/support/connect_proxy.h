#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests. It tunnels "CONNECT host:port" to
// 127.0.0.1 at the port that its table gives for "host:port", and answers 502 to anything
// else, so no test traffic leaves the machine.
namespace vesk::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::map<std::string, int> targets);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // The target of every CONNECT received, in order.
  std::vector<std::string> connects() const;
  void stop();

 private:
  void acceptLoop();
  void serve(int client);

  std::map<std::string, int> targets_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> connects_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vesk::testing
