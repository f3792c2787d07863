/*
 * Answers typed reads from the in-memory document and turns each change into a complete new one. A
 * setter or remove edits a copy of doc_, which apply serialises and passes to the subclass's
 * commit. Only when commit succeeds does the copy become doc_, so after a failed write reads still
 * give the old values.
 */
#include "core/platform/json_prefs.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vesk {

using nlohmann::ordered_json;

// The pointer leads into doc_, so it must not be kept across a write that replaces the document.
const ordered_json* JsonPrefs::find(std::string_view key) const {
  auto it = doc_.find(std::string(key));
  return it == doc_.end() ? nullptr : &*it;
}

std::optional<bool> JsonPrefs::getBool(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> JsonPrefs::getInt(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The parser keeps non-negative integers unsigned; one beyond int64 is not an int here.
  if (v->is_number_unsigned()) {
    // Without this check 9223372036854775808, one past the int64 maximum, would come back
    // negative.
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return v->get<int64_t>();
}

std::optional<double> JsonPrefs::getDouble(std::string_view key) const {
  const auto* v = find(key);
  // No conversion from integers: a hand-edited 5 gives nullopt, while 5.0 is read.
  if (!v || !v->is_number_float()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> JsonPrefs::getString(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> JsonPrefs::getStringList(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One item of another type voids the whole list; an empty array still gives an empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// True also for a null or a value of another type, where the typed getters give nullopt.
bool JsonPrefs::contains(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::string> JsonPrefs::keysWithPrefix(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : doc_.items()) {
    // A key shorter than the prefix is compared whole and so fails to match; an empty prefix
    // matches every key.
    if (std::string_view(key).substr(0, prefix.size()) == prefix) out.push_back(key);
  }
  return out;
}

bool JsonPrefs::setBool(std::string_view key, bool value) { return put(key, value); }

bool JsonPrefs::setInt(std::string_view key, int64_t value) { return put(key, value); }

bool JsonPrefs::setDouble(std::string_view key, double value) {
  // JSON has no NaN or infinity: storing one would read back as something else.
  if (!std::isfinite(value)) return false;
  return put(key, value);
}

bool JsonPrefs::setString(std::string_view key, std::string_view value) {
  return put(key, std::string(value));
}

bool JsonPrefs::setStringList(std::string_view key, const std::vector<std::string>& value) {
  return put(key, value);
}

bool JsonPrefs::remove(std::string_view key) {
  // Nothing to remove counts as success, without a commit and without using up a failure set by
  // failNextWrites.
  if (!contains(key)) return true;
  ordered_json next = doc_;
  next.erase(std::string(key));
  return apply(std::move(next));
}

bool JsonPrefs::put(std::string_view key, ordered_json value) {
  ordered_json next = doc_;
  // An existing key keeps its place; a new one goes last.
  next[std::string(key)] = std::move(value);
  return apply(std::move(next));
}

bool JsonPrefs::apply(ordered_json next) {
  if (failAll_) return false;
  if (failNext_ > 0) {
    --failNext_;
    return false;
  }
  std::string text;
  try {
    // Strict: a key or text that is not UTF-8 is refused rather than stored mangled.
    text = next.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!commit(next, text)) return false;
  doc_ = std::move(next);
  return true;
}

}  // namespace vesk
