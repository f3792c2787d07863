/*
 * Checks the service's answers before the rest of the app acts on them. A connect answer is read
 * in stages: its shape, the route directory, every tag against what was asked, and last the
 * optional fields. A broken rule in the required parts rejects the whole answer, while an unusable
 * optional value is just left out. The failure verdict is a separate check of status and body.
 */
#include "features/android_auto/connection/container_answers.h"

#include "common/json_read.h"
#include "common/text.h"

namespace vesk {

namespace {

constexpr size_t kMaxExploringTags = 4;
// Issued-at is Unix seconds; beyond this it is no date the anchored clock can carry.
constexpr int64_t kMaxIssuedAt = 100000000000;

}  // namespace

std::optional<ConnectAnswer> readConnectAnswer(std::string_view body,
                                               const ConnectExpectation& expectation) {
  const std::optional<nlohmann::json> doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* profile = json::member(*doc, "profile");
  auto ticket = json::readString(*doc, "ticket");
  if (!profile || !profile->is_object() || !ticket) return std::nullopt;
  ConnectAnswer answer;
  // The service's flag counts only for an automatic request made with no known routes. Otherwise
  // it is ignored, and the tags must pass the stricter check against the snapshot.
  answer.exploring = json::readBool(*doc, "exploring") == true && expectation.autoMode &&
                     expectation.known.empty();

  const nlohmann::json* meta = json::member(*profile, "meta");
  const nlohmann::json* routes = meta ? json::member(*meta, "veskRoutes") : nullptr;
  if (!meta || !meta->is_object() || !routes || !routes->is_object()) return std::nullopt;
  answer.directory = RouteDirectory::fromMeta(*meta);
  if (!answer.directory.revision) return std::nullopt;
  for (const auto& [tag, value] : routes->items()) {
    auto routeId = value.is_object() ? json::readString(value, "routeId") : std::nullopt;
    if (!routeId || !isLowerHex(*routeId, 24)) return std::nullopt;
    if (!answer.exploring && !expectation.probe && !expectation.known.count(*routeId))
      return std::nullopt;
    answer.tags.emplace(tag, *routeId);
  }
  // Without a requested route, one tag is the minimum, and a fifth tag while exploring rejects the
  // answer. With one, exactly one tag must carry that id, which is also what ties a probe's answer
  // to its request.
  if (!expectation.route) {
    if (answer.tags.empty() || (answer.exploring && answer.tags.size() > kMaxExploringTags))
      return std::nullopt;
  } else if (answer.tags.size() != 1 || answer.tags.begin()->second != *expectation.route) {
    return std::nullopt;
  }

  // The profile's own key order is kept in its text.
  auto ordered = json::parseOrdered(body);
  const auto* orderedProfile = ordered ? json::member(*ordered, "profile") : nullptr;
  if (!orderedProfile) return std::nullopt;
  answer.source = json::dump(*orderedProfile);
  answer.loadQuality = json::readBool(*meta, "veskLoadQuality") == true;
  answer.profile = *profile;
  answer.ticket = std::move(*ticket);
  answer.expiresAt = json::readInt(*doc, "expiresAt");
  answer.failureReceipt = json::readString(*doc, "failureReceipt");
  // A date out of range is dropped without failing the answer. The upper limit times 1000 still
  // fits in 64 bits when it is turned into milliseconds.
  if (auto issued = json::readInt(*doc, "attemptIssuedAt");
      issued && *issued >= 0 && *issued <= kMaxIssuedAt) {
    answer.attemptIssuedAt = issued;
  }
  return answer;
}

bool failureRecordSettled(int status, std::string_view body) {
  // A 204 settles the record whatever the body holds. A 403 or 422 needs its exact detail, so the
  // same status with another or unreadable body keeps the record.
  const auto doc = json::parse(body);
  const auto detail = doc ? json::readString(*doc, "detail") : std::nullopt;
  return status == 204 || (status == 403 && detail == "failure_receipt_invalid") ||
         (status == 422 && detail == "invalid_failure");
}

}  // namespace vesk
