// One HTTPS exchange on a fresh connection, the way the engine talks to the service: no proxy,
// no redirects, no connection reuse, TLS 1.2 or newer with the system's verification and the
// origin rule inside the handshake, cut off by a cancellation, its deadline and a time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cancellation.h"

namespace vesk::engine {

// Who may serve whom: the regional fronts and their paired origin hosts (lower case), and, in a
// test build only, a trusted CA file and where the hosts really are.
struct TlsSettings {
  std::vector<std::pair<std::string, std::string>> frontOrigins;
  std::string caFile;                  // empty: the system's store
  std::vector<std::string> connectTo;  // "host:443:127.0.0.1:port" entries
};

struct HttpsCall {
  std::string method = "GET";
  std::string url;  // https://host/path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;
  std::size_t bodyLimit = 0;  // bytes kept of the answer's body; more ends the read
  std::int64_t timeLimitMs = 15'000;
};

struct HttpsAnswer {
  bool responded = false;  // a final status line and all headers arrived
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool bodyComplete = false;  // the body arrived whole, within bodyLimit
  bool overLimit = false;     // the body went past bodyLimit
  std::string error;          // why no response (or an incomplete body) came
};

HttpsAnswer sendHttps(const HttpsCall& call, const TlsSettings& tls, const Cancellation& cancel);

// The TLS facts the origin rule looks at.
struct TlsState {
  std::string serverName;
  std::vector<std::vector<std::uint8_t>> peerCertificates;  // DER, leaf first
  bool verifiedChain = false;
};

inline constexpr std::string_view kUnverifiedOrigin = "unverified Dovi API origin";

// Accept (empty) or "unverified Dovi API origin": a regional front must present a verified
// certificate whose DNS names include its paired origin host.
std::string verifyDoviOrigin(const TlsState& state, const TlsSettings& tls);

// The first value of a header, matched without regard to case; empty when absent.
std::string headerValue(const HttpsAnswer& answer, std::string_view name);

}  // namespace vesk::engine
