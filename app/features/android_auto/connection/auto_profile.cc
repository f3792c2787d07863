/*
 * Decides whether two profiles look the same to the engine, and lets a refreshed profile keep the
 * running one's text. runtimeKey() builds its key from the profile's meta; sameRuntime() compares
 * those keys, while forRefresh() compares the source texts and needs no key.
 */
#include "features/android_auto/connection/auto_profile.h"

#include "common/json_read.h"
#include "common/text.h"

namespace vesk {
namespace {

std::optional<std::string> computeKey(const std::string& profile) {
  auto doc = json::parse(profile);
  if (!doc) return std::nullopt;
  const nlohmann::json* meta = json::member(*doc, "meta");
  if (!meta || !meta->is_object()) return std::nullopt;
  auto runtime = json::readString(*meta, "veskRuntime");
  if (!runtime || !isLowerHex(*runtime, 24)) return std::nullopt;

  auto encoded = [&](const char* key) {
    const nlohmann::json* v = json::member(*meta, key);
    return v ? json::dump(*v) : std::string("null");
  };
  std::string key = *runtime;
  // NUL separates the parts, so the end of one does not run into the start of the next.
  key.push_back('\0');
  key += "load:";
  if (json::readBool(*meta, "veskLoadQuality").value_or(false)) {
    const nlohmann::json* revision = json::member(*meta, "veskRouteRevision");
    if (revision && revision->is_string()) {
      key += revision->get<std::string>();
    } else if (revision) {
      key += json::dump(*revision);  // still tells two odd revisions apart
    }
  }
  key.push_back('\0');
  key += encoded("veskLoadHints");
  key.push_back('\0');
  key += encoded("veskLoadProbeHints");
  return key;
}

}  // namespace

const std::optional<std::string>& AutoProfile::runtimeKey() const {
  // The outer optional means "computed", the inner one "has a key", so a profile without a key is
  // parsed only once too.
  if (!runtimeKey_) runtimeKey_.emplace(computeKey(f_.profile));
  return *runtimeKey_;
}

bool AutoProfile::sameRuntime(const AutoProfile& other) const {
  const auto& mine = runtimeKey();
  // Two profiles without a key must not match, though two empty optionals compare equal.
  return mine.has_value() && mine == other.runtimeKey();
}

AutoProfile AutoProfile::forRefresh(const AutoProfile* running) const {
  if (!running) return *this;
  const std::string& fresh = f_.source ? *f_.source : f_.profile;
  const std::string& old = running->f_.source ? *running->f_.source : running->f_.profile;
  if (fresh != old) return *this;
  // Term, interval, ticket and route directory stay fresh.
  Fields merged = f_;
  merged.profile = running->f_.profile;
  merged.loadHints = running->f_.loadHints;
  merged.loadProbeHints = running->f_.loadProbeHints;
  return AutoProfile(std::move(merged));
}

}  // namespace vesk
