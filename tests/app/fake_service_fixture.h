// The fake service over real TLS on loopback, for tests of the app's HTTP stack: a private CA
// whose bundle sits in a folder of the test's own, the service presenting that CA's leaves,
// and transport settings that send a host name to the service through the connect-to seam.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/async/block_on.h"
#include "core/net/http_transport.h"
#include "core/net/http_types.h"
#include "support/fake_service.h"
#include "support/test_pki.h"

namespace vesk::test {

// A loopback port on which nothing listens.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class FakeServiceTest : public ::testing::Test {
 protected:
  // `tag` names the test's folder, so one left behind tells which suite made it.
  explicit FakeServiceTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    std::string pattern = "/tmp/vesk-" + tag_ + "-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    caFile_ = dir_ / "ca.pem";
    ca_.writeBundle(caFile_);
  }
  void TearDown() override {
    service_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Trusts the private CA alone and sends `host` (on any port) to `port` on loopback.
  net::TransportConfig transportTo(const std::string& host, int port) const {
    net::TransportConfig config;
    config.caFile = caFile_.string();
    config.connectTo.push_back({host, 0, "127.0.0.1", port});
    return config;
  }

  // What the task threw as an E; a test failure and `none` when it threw no E.
  template <class E, class T>
  static E thrownBy(Task<T> task, E none) {
    try {
      blockOn(std::move(task));
    } catch (const E& e) {
      return e;
    }
    ADD_FAILURE() << "the call did not fail";
    return none;
  }

  static net::HttpError failureOf(Task<net::HttpResponse> task) {
    return thrownBy(std::move(task), net::HttpError(net::HttpErrorKind::other, "no failure"));
  }

  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  testing::TestCa ca_;
  testing::FakeService service_{ca_};

 private:
  std::string tag_;
};

}  // namespace vesk::test
