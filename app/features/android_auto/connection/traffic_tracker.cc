/*
 * Finds the active route by comparing each tag's byte total with the one from the frame before: a
 * total that grew marks the route as carrying traffic. update() either forgets the run when the
 * frame lacks counters, returns the old view for a frame that is not newer, or builds a new view
 * and only then replaces the stored state. Countries given to observed() are merged in by a later
 * update(), not at once.
 */
#include "features/android_auto/connection/traffic_tracker.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/json_read.h"
#include "core/i18n/countries.h"

namespace vesk {
namespace {

using Json = nlohmann::json;

std::optional<int64_t> nonNegative(const Json& object, std::string_view key) {
  auto value = vesk::json::readInt(object, key);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// Absent and null both fall through to the next source of a value.
const Json* present(const Json& object, std::string_view key) {
  const Json* value = vesk::json::member(object, key);
  return value && !value->is_null() ? value : nullptr;
}

std::optional<std::string> russianName(const std::string& code) {
  for (const CountryRow& row : countryTable()) {
    if (row.code == code) return std::string(row.ru);
  }
  return std::nullopt;
}

// Both arguments must be non-negative, or the subtraction itself could overflow.
int64_t saturatingSum(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

void TrafficTracker::observed(const std::string& tag, const std::string& countryCode) {
  // The view is not touched here; the country shows once an update() with the same key gets past
  // its early returns.
  observed_[tag] = countryCode;
}

void TrafficTracker::reset(bool keepRoute) {
  // An empty epoch_ marks the run as forgotten. With keepRoute the key stays, so a returning frame
  // with the same key can carry the shown route on.
  epoch_.reset();
  rxBytes_.reset();
  txBytes_.reset();
  updatedAtMs_.reset();
  totals_.clear();
  if (!keepRoute) {
    key_.reset();
    observed_.clear();
    view_ = TrafficView{};
  }
}

const TrafficView& TrafficTracker::update(const Json* frame, const RouteDirectory& directory,
                                          int64_t nowMs) {
  std::optional<int64_t> rx, tx;
  std::optional<std::string> epoch;
  if (frame) {
    rx = nonNegative(*frame, "rxBytes");
    tx = nonNegative(*frame, "txBytes");
    epoch = vesk::json::readString(*frame, "epoch");
  }
  if (!rx || !tx || !epoch || epoch->empty()) {
    // No counting frame: a tracker that already forgot its run keeps its view; otherwise the run
    // is forgotten, and the route shown only while the directory stayed the same.
    bool sameDirectory = key_ && key_->directoryRevision == directory.revision;
    if (!epoch_ && (!key_ || sameDirectory)) return view_;
    reset(sameDirectory);
    return view_;
  }

  Key key{*epoch, vesk::json::readString(*frame, "routeRevision"), directory.revision};
  const bool sameKey = key_ && *key_ == key;
  // Skipping a frame with the same or an earlier time keeps the baseline in place; after a reset
  // there is no stored time, so the next counting frame is taken.
  if (sameKey && epoch_ == epoch && updatedAtMs_ && *updatedAtMs_ >= nowMs) return view_;

  // A counter that fell means counting began anew, so growth against the old totals would say
  // nothing. Equal counters still count as continuous.
  const bool continuous =
      epoch_ == epoch && rxBytes_ && txBytes_ && *rx >= *rxBytes_ && *tx >= *txBytes_;
  if (!sameKey) observed_.clear();

  // The directory speaks for this frame only when both name the same route revision.
  const bool directoryApplies = directory.revision && directory.revision == key.frameRevision;

  std::map<std::string, int64_t> totals;
  std::vector<std::pair<std::string, RouteDisplay>> active;
  const Json* routes = vesk::json::member(*frame, "routes");
  if (routes && routes->is_array()) {
    for (const Json& row : *routes) {
      auto tag = vesk::json::readString(row, "tag");
      auto rowRx = nonNegative(row, "rxBytes");
      auto rowTx = nonNegative(row, "txBytes");
      if (!tag || !rowRx || !rowTx) continue;
      int64_t total = saturatingSum(*rowRx, *rowTx);
      // Stored before the growth test, so that a first or discontinuous frame still sets the
      // baseline for the next one.
      totals[*tag] = total;
      auto before = totals_.find(*tag);
      int64_t previous = before == totals_.end() ? 0 : before->second;
      // A tag going from 500 to 700 is active, and one staying at 500 is not. A tag new to a
      // continuous run is measured from 0, so one byte is enough.
      if (!sameKey || !continuous || total <= previous) continue;
      bool seen = std::any_of(active.begin(), active.end(),
                              [&](const auto& entry) { return entry.first == *tag; });
      if (seen) continue;

      const RouteDisplay* entry = nullptr;
      if (directoryApplies) {
        auto found = directory.routes.find(*tag);
        if (found != directory.routes.end()) entry = &found->second;
      }
      const Json* countryValue = present(row, "country");
      std::optional<std::string> candidate;
      // The row's own value comes first, then a lookup's. A row value of the wrong shape bypasses
      // the lookup here and falls to the directory's code.
      if (countryValue) {
        candidate = vesk::json::asString(*countryValue);
      } else if (auto found = observed_.find(*tag); found != observed_.end()) {
        candidate = found->second;
      }
      std::optional<std::string> country;
      if (candidate && isCountryCodeShape(*candidate)) {
        country = candidate;
      } else if (entry) {
        country = entry->countryCode;
      }
      RouteDisplay display;
      display.countryCode = country;
      // The directory's name fits only its own code, so a row saying "DE" against a directory
      // entry "NL" takes its name from the country table. Two missing codes also match, which
      // keeps a name that came without a code.
      if (entry && country == entry->countryCode) {
        display.countryName = entry->countryName;
      } else if (country) {
        display.countryName = russianName(*country);
      }
      const Json* techValue = present(row, "tech");
      // "protocol" is read only when "tech" is absent or null; a "tech" without a label goes on to
      // the directory's technology instead.
      if (!techValue) techValue = present(row, "protocol");
      display.technology = techValue ? readableTechnology(*techValue) : std::nullopt;
      if (!display.technology && entry) display.technology = entry->technology;
      active.emplace_back(*tag, std::move(display));
    }
  }

  // After reset(true) the epoch is empty but the key remains, so the view survives a gap in
  // frames; counters that fell within a run clear it.
  const bool carryOver = sameKey && (!epoch_ || continuous);
  TrafficView next;
  if (active.size() == 1) {
    next.activeTag = active.front().first;
    next.route = active.front().second;
  } else if (active.empty() && carryOver) {
    next = view_;
  }
  // Two growing routes set the flag and leave no active tag. It then holds through idle frames
  // until a single route grows or the run breaks.
  next.severalRoutes = active.size() >= 2 || (active.empty() && carryOver && view_.severalRoutes);
  if (next.route && next.activeTag) {
    // This also covers a view carried over from before, so a lookup that ends while traffic is
    // idle still shows. It overrides the country chosen above, keeps the technology, and shows the
    // bare code when the table has no name.
    if (auto found = observed_.find(*next.activeTag); found != observed_.end()) {
      const std::string& code = found->second;
      next.route = RouteDisplay{code, russianName(code).value_or(code), next.route->technology};
    }
  }

  rxBytes_ = rx;
  txBytes_ = tx;
  epoch_ = std::move(epoch);
  key_ = std::move(key);
  updatedAtMs_ = nowMs;
  // The whole map is replaced, so a tag missing from this frame is measured from 0 if it returns.
  totals_ = std::move(totals);
  view_ = std::move(next);
  return view_;
}

}  // namespace vesk
