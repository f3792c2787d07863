/*
 * Turns a parsed configuration into inbounds, outbounds and ordered rules, then decides which
 * outbound takes a connection. FromConfig() copies what it needs once, and Route() only reads it,
 * so threads can share one router. A rule applies when its inbound, domain and port conditions all
 * hold, and an empty condition holds for everything. Most absent or wrongly typed fields read as
 * empty; a configuration is refused only when it is no object, has no inbound array or has an http
 * inbound without a valid port.
 */
#include "proxy_router.h"

#include <algorithm>

#include "io.h"

namespace vesk::standin {

namespace {

using nlohmann::json;

std::string TextOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> TextsOf(const json& object, const char* key) {
  std::vector<std::string> texts;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return texts;
  for (const auto& item : *it) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

}  // namespace

std::optional<ProxyRouter> ProxyRouter::FromConfig(const json& config, std::string* error) {
  if (!config.is_object()) {
    *error = "configuration is not an object";
    return std::nullopt;
  }
  ProxyRouter router;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) {
    *error = "no inbounds";
    return std::nullopt;
  }
  for (const auto& item : *inbounds) {
    if (!item.is_object() || TextOf(item, "protocol") != "http") continue;
    auto port = item.find("port");
    // The type is tested before get(), and the range is checked as 64 bits, so 70000 is refused
    // before it is narrowed to int.
    if (port == item.end() || !port->is_number_integer() || port->get<int64_t>() < 1 ||
        port->get<int64_t>() > 65535) {
      *error = "inbound without a valid port";
      return std::nullopt;
    }
    Inbound inbound{TextOf(item, "tag"), TextOf(item, "listen"), port->get<int>()};
    if (inbound.listen.empty()) inbound.listen = "127.0.0.1";
    router.inbounds_.push_back(inbound);
  }
  if (auto outbounds = config.find("outbounds");
      outbounds != config.end() && outbounds->is_array()) {
    for (const auto& item : *outbounds) {
      if (!item.is_object()) continue;
      std::string tag = TextOf(item, "tag");
      router.outbound_order_.push_back(tag);
      // emplace() keeps the first protocol when a tag appears twice.
      router.outbound_protocols_.emplace(tag, TextOf(item, "protocol"));
    }
  }
  auto routing = config.find("routing");
  if (routing != config.end() && routing->is_object()) {
    auto rules = routing->find("rules");
    if (rules != routing->end() && rules->is_array()) {
      for (const auto& item : *rules) {
        if (!item.is_object()) continue;
        Rule rule{
            TextsOf(item, "inboundTag"), TextsOf(item, "domain"), {}, TextOf(item, "outboundTag")};
        if (auto port = item.find("port"); port != item.end()) {
          // A numeric port becomes text, 443 turning into "443", so PortMatches() has one form to
          // read.
          rule.ports = port->is_number_integer() ? std::to_string(port->get<int64_t>())
                       : port->is_string()       ? port->get<std::string>()
                                                 : std::string("-");  // matches nothing
        }
        router.rules_.push_back(std::move(rule));
      }
    }
  }
  return router;
}

bool ProxyRouter::DomainMatches(const std::string& pattern, const std::string& host) {
  // Only the two exact forms; any other pattern form never matches here.
  if (pattern.rfind("full:", 0) == 0) return Lower(pattern.substr(5)) == host;
  if (pattern.rfind("domain:", 0) == 0) {
    std::string domain = Lower(pattern.substr(7));
    return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  }
  return false;
}

bool ProxyRouter::PortMatches(const std::string& ports, int port) {
  if (ports.empty()) return true;
  for (const auto& part : Split(ports, ',')) {
    size_t dash = part.find('-');
    if (dash == std::string::npos) {
      // A part that is no number parses to nullopt, which equals no port.
      if (ParseInt(part) == port) return true;
      continue;
    }
    // For "80,1000-2000" and port 1500 the first part fails and the second holds. Both ends are
    // inclusive and both must parse, so "-" alone, with two empty halves, matches nothing.
    auto low = ParseInt(std::string_view(part).substr(0, dash));
    auto high = ParseInt(std::string_view(part).substr(dash + 1));
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}

std::optional<std::string> ProxyRouter::Route(const std::string& inbound_tag,
                                              const std::string& host, int port) const {
  const std::string lower_host = Lower(host);
  std::string outbound;
  bool matched = false;
  // Rules are tried in configuration order and the first that fits decides, so later ones are not
  // consulted.
  for (const auto& rule : rules_) {
    if (!rule.inbound_tags.empty() && std::find(rule.inbound_tags.begin(), rule.inbound_tags.end(),
                                                inbound_tag) == rule.inbound_tags.end()) {
      continue;
    }
    if (!rule.domains.empty() &&
        std::none_of(rule.domains.begin(), rule.domains.end(),
                     [&](const std::string& d) { return DomainMatches(d, lower_host); })) {
      continue;
    }
    if (!PortMatches(rule.ports, port)) continue;
    outbound = rule.outbound;
    matched = true;
    break;
  }
  // Without a matching rule the first outbound carries the connection.
  if (!matched) {
    if (outbound_order_.empty()) return std::nullopt;
    outbound = outbound_order_.front();
  }
  auto protocol = outbound_protocols_.find(outbound);
  // A rule that names an unknown outbound drops the connection too; it does not fall back to the
  // first outbound.
  if (protocol == outbound_protocols_.end() || protocol->second == "blackhole") {
    return std::nullopt;
  }
  return outbound;
}

}  // namespace vesk::standin
