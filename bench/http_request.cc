// One HTTPS request on a fresh connection to the fake service on loopback: through the app's
// transport, and through plain libcurl in this same process with the same TLS settings (the
// test CA, peer and host verification, no TLS session reuse, HTTP/1.1). The figure that counts
// is the ratio of the two, printed at the end. Run by hand: build with -DVESK_BUILD_BENCH=ON,
// then build/bench/bench_http_request.
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/async/block_on.h"
#include "core/net/http_transport.h"
#include "support/fake_service.h"
#include "support/test_pki.h"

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
    // As in the app, which always checks the server's certificate in the handshake.
    c.tlsHook = [](std::span<const std::uint8_t>, std::string_view) {
      return std::optional<std::string>();
    };
    return c;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

const std::string& url() {
  static const std::string u = std::string("https://") + kHost + "/v1/version";
  return u;
}

void BM_TransportFreshConnection(benchmark::State& state) {
  HttpTransport transport(rig().config());
  HttpRequest request;
  request.url = url();
  request.freshConnection = true;
  for (auto _ : state) {
    auto response = blockOn(transport.fetch(request));
    if (response.status != 200) state.SkipWithError("unexpected status");
  }
}
BENCHMARK(BM_TransportFreshConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The baseline: libcurl's easy interface, a new handle and connection per request.
void BM_PlainLibcurlFreshConnection(benchmark::State& state) {
  const std::string caFile = rig().caFile.string();
  curl_slist* connectTo = curl_slist_append(
      nullptr,
      (std::string(kHost) + "::127.0.0.1:" + std::to_string(rig().service.port())).c_str());
  for (auto _ : state) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url().c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK ||
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("plain libcurl request failed");
    }
    curl_easy_cleanup(e);
  }
  curl_slist_free_all(connectTo);
}
BENCHMARK(BM_PlainLibcurlFreshConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Prints the runs as usual and keeps their mean times for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;  // mean real time, in each run's unit (all µs)
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double app = 0;
  double plain = 0;
  for (const auto& [name, time] : reporter.seconds) {
    if (name.starts_with("BM_TransportFreshConnection")) app = time;
    if (name.starts_with("BM_PlainLibcurlFreshConnection")) plain = time;
  }
  if (app > 0 && plain > 0) {
    std::printf("ratio transport / plain libcurl, fresh connection: %.2f\n", app / plain);
  }
  benchmark::Shutdown();
  return 0;
}
