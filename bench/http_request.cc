// One HTTPS request on loopback through the transport, beside the same request made by the
// curl command line. Run by hand: build with -DVESK_BUILD_BENCH=ON, then
// build/bench/bench_http_request.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/net/curl_transport.h"
#include "support/fake_service.h"
#include "support/test_pki.h"

extern char** environ;

namespace {

using vesk::blockOn;
using namespace vesk::net;

constexpr const char* kHost = "api.vesk.test";

struct Rig {
  vesk::testing::TestCa ca;
  vesk::testing::FakeService service{ca};
  std::filesystem::path caFile = std::filesystem::temp_directory_path() / "vesk-bench-ca.pem";

  Rig() {
    ca.writeBundle(caFile);
    service.addHost(kHost);
    service.route("GET", "/v1/version",
                  vesk::testing::Reply{200,
                                       {{"Content-Type", "application/json"}},
                                       R"({"api_version":"1","min_supported_app_version":"1"})"});
    service.start();
  }
  ~Rig() { std::filesystem::remove(caFile); }

  TransportConfig config() const {
    TransportConfig c;
    c.caFile = caFile.string();
    c.connectTo.push_back({kHost, 0, "127.0.0.1", service.port()});
    return c;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

HttpRequest versionRequest(bool fresh) {
  HttpRequest r;
  r.url = std::string("https://") + kHost + "/v1/version";
  r.freshConnection = fresh;
  return r;
}

void BM_TransportPooled(benchmark::State& state) {
  CurlTransport transport(rig().config());
  for (auto _ : state) {
    auto response = blockOn(transport.fetch(versionRequest(false)));
    if (response.status != 200) state.SkipWithError("unexpected status");
  }
}
BENCHMARK(BM_TransportPooled)->Unit(benchmark::kMicrosecond);

void BM_TransportFreshConnection(benchmark::State& state) {
  CurlTransport transport(rig().config());
  for (auto _ : state) {
    auto response = blockOn(transport.fetch(versionRequest(true)));
    if (response.status != 200) state.SkipWithError("unexpected status");
  }
}
BENCHMARK(BM_TransportFreshConnection)->Unit(benchmark::kMicrosecond);

// The same request by the curl program: a new process and a new connection each time.
void BM_CurlCommandLine(benchmark::State& state) {
  const std::string connectTo =
      std::string(kHost) + "::127.0.0.1:" + std::to_string(rig().service.port());
  const std::string url = std::string("https://") + kHost + "/v1/version";
  const std::string caFile = rig().caFile.string();
  std::vector<std::string> args = {"curl",         "-sf",     "-o",       "/dev/null",
                                   "--noproxy",    "*",       "--cacert", caFile,
                                   "--connect-to", connectTo, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl did not start");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
