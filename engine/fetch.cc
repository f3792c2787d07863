/*
 * Requests a tunnel profile from the API and turns the answer into a configuration with an
 * optional lease end. A request with a container ticket is a POST carrying that ticket as JSON;
 * otherwise the automatic profile path is used. Credentials are checked before anything is sent,
 * then status, body size, lease header and configuration in that order, and the first failure is
 * returned as a short text.
 */
#include "engine/fetch.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "engine/profile.h"

namespace vesk::engine {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

FetchResult failed(std::string_view error) { return {{}, std::nullopt, std::string(error)}; }

}  // namespace

// Takes the first "expire" among fields parted by semicolons: "upload=0; expire=1700000000" gives
// 1700000000. A value of 0 or a blank header means no lease end and no error, while other fields
// without "expire" are an error.
LeaseRead expiryHeader(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    const std::size_t semi = rest.find(';');
    std::string_view part = trim(rest.substr(0, semi));
    const std::size_t eq = part.find('=');
    if (trim(part.substr(0, eq)) == "expire") {
      if (eq == std::string_view::npos) return {std::nullopt, "invalid lease"};
      std::string_view value = trim(part.substr(eq + 1));
      std::int64_t seconds = 0;
      const char* end = value.data() + value.size();
      // An optional sign, then digits only: nothing else is a base-10 integer.
      std::string_view digits = value;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
      bool allDigits = !digits.empty();
      for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
      // from_chars accepts a minus but no plus, so a leading plus is stepped over. The digit check
      // is still needed for "+-0", which would then parse as 0. A number too large for 64 bits
      // shows in ec and is refused.
      const char* begin = value.data() + (!value.empty() && value.front() == '+' ? 1 : 0);
      auto [ptr, ec] = std::from_chars(begin, end, seconds);
      if (!allDigits || ec != std::errc() || ptr != end || seconds < 0 ||
          seconds > kMaxLeaseSeconds) {
        return {std::nullopt, "invalid lease"};
      }
      if (seconds == 0) return {};
      return {seconds, {}};
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (trim(text).empty()) return {};
  return {std::nullopt, "missing expiry"};
}

std::string capabilities(const ProfileRequest& request) {
  if (!request.containerTicket.empty()) {
    std::string value = "containers-v1, route-info-v1, ss-v1, sticky-auto-v1";
    if (request.adaptive) value += ", awg31-v1, container-load-v1";
    return value;
  }
  return request.adaptive ? "awg31-v1, ss-v1, route-info-v1, load-v1" : "route-info-v1";
}

FetchResult fetch(const DoviApiClient& client, const Cancellation& cancel,
                  const ProfileRequest& request) {
  if (!validToken(request.token) || !validPreferredRoute(request))
    return failed("invalid credential");
  const bool ticket = !request.containerTicket.empty();
  if (ticket && !request.validContainerRequest()) return failed("invalid route ticket");

  HttpsCall call;
  const std::string base = "https://" + client.settings().primaryHost;
  if (ticket) {
    call.method = "POST";
    call.url = base + std::string(kContainerProfilePath);
    call.body = nlohmann::json{{"ticket", request.containerTicket}}.dump();
    call.hasBody = true;
  } else {
    call.url = base + std::string(kAutoProfilePath);
  }
  // Set in this order; a later setting replaces the value, the place stays.
  auto set = [&call](std::string name, std::string value) {
    // Replacing keeps one header per name: the capabilities are set up to three times below, and
    // the last value is the one sent. Names are compared by exact case.
    for (auto& header : call.headers) {
      if (header.first == name) {
        header.second = std::move(value);
        return;
      }
    }
    call.headers.emplace_back(std::move(name), std::move(value));
  };
  set("Authorization", "Bearer " + request.token);
  set("X-VESK-Auto-Capabilities", "route-info-v1");
  if (request.adaptive) {
    set("X-VESK-Auto-Capabilities", "awg31-v1, ss-v1, route-info-v1, load-v1");
    if (!request.preferredRoute.empty()) set("X-VESK-Preferred-Route", request.preferredRoute);
  }
  if (ticket) {
    set("X-VESK-Auto-Capabilities", capabilities(request));
    set("Content-Type", "application/json");
  }
  set("Accept", "application/json");
  // One byte above the accepted size, so that a body that is too long can show itself in the size
  // check below instead of looking like one of just the allowed length.
  call.bodyLimit = kMaxProfileBytes + 1;
  call.timeLimitMs = client.settings().exchangeLimitMs;

  HttpsAnswer answer = client.roundTrip(call, cancel);
  if (!answer.responded) return failed("service unavailable");
  switch (answer.status) {
    case 200:
      break;
    case 409:
      // With a ticket, a conflict has its own text, so the caller can tell it from refused access;
      // without one it counts as refused access, like 401 and 403.
      return failed(ticket ? "route selection changed" : kAccessDenied);
    case 401:
    case 403:
      return failed(kAccessDenied);
    default:
      return failed("service unavailable");
  }
  if (!answer.bodyComplete || answer.body.size() > kMaxProfileBytes)
    return failed("invalid response");
  // A lease error ends the call before the configuration is built; no lease end and no error goes
  // on as a profile without an end.
  LeaseRead lease = expiryHeader(headerValue(answer, "Subscription-Userinfo"));
  if (!lease.error.empty()) return failed(lease.error);
  ConfigResult config =
      forTunnelWithHints(answer.body, kPlatform, request.loadHints, request.loadProbeHints);
  if (!config.error.empty()) return failed(config.error);
  return {std::move(config.configuration), lease.leaseEnd, {}};
}

}  // namespace vesk::engine
