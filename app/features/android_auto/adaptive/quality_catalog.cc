/*
 * Turns the service's JSON answer into a checked catalog and decides which host names count as
 * test hosts. Decoding judges on two levels: a fault in the ticket, the network id or the shape of
 * the node list rejects the whole value, while a fault in one node entry drops just that entry. A
 * node is kept once its host lies under one of the domains the caller passes, and
 * serviceTestDomains builds such a list from the deployment constant on first use.
 */
#include "features/android_auto/adaptive/quality_catalog.h"

#include <algorithm>

#include "common/json_read.h"
#include "common/text.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool validTicket(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

bool validNodeId(std::string_view s) {
  return !s.empty() && s.size() <= 40 && std::all_of(s.begin(), s.end(), labelChar);
}

// How a hint shows a value: a text as itself, anything else as its JSON form, absent as null.
std::string hintPart(const nlohmann::json* value) {
  if (!value) return "null";
  if (value->is_string()) return value->get<std::string>();
  return json::dump(*value);
}

}  // namespace

const std::vector<std::string>& serviceTestDomains() {
  static const std::vector<std::string> domains = [] {
    std::vector<std::string> out;
    std::string_view all = deployment::kTestHostDomains;
    while (!all.empty()) {
      size_t end = all.find(';');
      std::string_view one = all.substr(0, end);
      if (!one.empty()) out.emplace_back(one);
      // Has to come before remove_prefix: npos + 1 wraps to 0, which would leave the text as it is
      // and the loop without an end. Empty pieces are skipped, so "a.x;;b.x;" gives a.x and b.x.
      if (end == std::string_view::npos) break;
      all.remove_prefix(end + 1);
    }
    return out;
  }();
  return domains;
}

bool isServiceTestHost(std::string_view host, const std::vector<std::string>& domains) {
  for (const auto& domain : domains) {
    // The two extra characters are the shortest possible front, one label character and its dot.
    // This also keeps the size subtractions below from wrapping.
    if (domain.empty() || host.size() < domain.size() + 2) continue;
    if (host.substr(host.size() - domain.size()) != domain) continue;
    std::string_view labels = host.substr(0, host.size() - domain.size());
    // For the domain t.example, "a1.t.example" leaves "a1." and goes on, while "abt.example"
    // leaves "ab" and is refused.
    if (labels.back() != '.') continue;
    labels.remove_suffix(1);
    bool ok = true;
    size_t start = 0;
    while (ok) {
      size_t dot = labels.find('.', start);
      std::string_view label =
          labels.substr(start, dot == std::string_view::npos ? dot : dot - start);
      // In "a..t.example" the second label starts at the end of the text, where substr still gives
      // an empty view, so the host fails here.
      ok = !label.empty() && label.size() <= 63 &&
           std::all_of(label.begin(), label.end(), labelChar);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (ok) return true;
  }
  return false;
}

std::optional<QualityCatalog> QualityCatalog::decode(const nlohmann::json& value,
                                                     const std::vector<std::string>& domains) {
  if (!value.is_object()) return std::nullopt;
  auto ticket = json::readString(value, "ticket");
  auto network = json::readString(value, "network");
  const nlohmann::json* nodes = json::member(value, "nodes");
  if (!ticket || !validTicket(*ticket) || !network || !isLowerHex(*network, 32) || !nodes ||
      !nodes->is_array() || nodes->size() > 512) {
    return std::nullopt;
  }
  QualityCatalog catalog;
  catalog.ticket = *ticket;
  catalog.network = *network;
  for (const auto& entry : *nodes) {
    if (!entry.is_object()) continue;
    auto host = json::readString(entry, "host");
    auto id = json::readString(entry, "id");
    const nlohmann::json* routes = json::member(entry, "routes");
    if (!host || !isServiceTestHost(*host, domains) || !id || !validNodeId(*id) || !routes ||
        !routes->is_array()) {
      continue;
    }
    QualityNode node{*id, *host, {}};
    for (const auto& r : *routes) {
      // A malformed route id is dropped without its node, so a node can be kept with an empty set.
      if (auto text = json::asString(r); text && isLowerHex(*text, 24)) node.routes.insert(*text);
    }
    catalog.nodes.push_back(std::move(node));
  }
  if (catalog.nodes.empty()) return std::nullopt;
  if (const nlohmann::json* hints = json::member(value, "hints"); hints && hints->is_array()) {
    for (const auto& hint : *hints) {
      // Counts kept hints, so entries that are not objects do not use up the 64 places. A hint
      // without "tech" still counts and reads like "n1/null".
      if (catalog.hints.size() == 64) break;
      if (!hint.is_object()) continue;
      catalog.hints.push_back(hintPart(json::member(hint, "node")) + "/" +
                              hintPart(json::member(hint, "tech")));
    }
  }
  return catalog;
}

}  // namespace vesk
