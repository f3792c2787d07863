// The measurement state kept between runs: the day's allowance, and per network its cursors and
// a scored history of the routes. It comes back from disk as outside input, so each stored
// value is read only within the range its use allows.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::quality_state {

using Json = nlohmann::ordered_json;

// The stored text as a state; none unless it is a JSON object.
std::optional<Json> read(std::string_view text);

// An integer member, 0 when missing or of another type.
int64_t storedInt(const Json& object, std::string_view key);
// The same for a counter or cursor: outside 0 … 2^40 it is not ours, and counts as 0.
int64_t storedCount(const Json& object, std::string_view key);

// Measurements left today: the day's counters restart when the stored day is another.
int64_t allowanceLeft(Json& state, const std::string& utcDay, bool mobile);

// The network's record, made when missing; with 48 records kept, the least recently seen goes.
Json& record(Json& state, const std::string& key);

// Drops history entries that are not objects or are older than 7 days.
void pruneHistory(Json& history, int64_t nowMs);
// A route's history entry after a measurement: its score follows the earlier one while the
// route keeps answering.
Json scoredEntry(const Json* previous, bool ok, int64_t ms, int64_t transferMs,
                 const std::string& tech, int64_t nowMs);

// Some network holds a route measured well at least twice.
bool anyProven(const Json& state);
// The best route key of a network's history: proven, recent, by technology, then score.
std::optional<std::string> bestRoute(const Json& history, int64_t nowMs);

}  // namespace vesk::quality_state
