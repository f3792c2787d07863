// An in-memory preferences store for tests, which can be told to fail.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/platform/prefs.h"

namespace vesk::test {

// Holds preferences in a sorted map from key to a variant of the storable types, so a test needs
// no disk. The typed getters go through get<T> and the typed setters through set. Reads pass
// check() first and changes pass writable(), which is where the failure flags take effect. The
// flags are read on each call, so a test can flip them halfway through.
class MemoryPrefs : public Prefs {
 public:
  // Reads throw (a store that cannot be opened or read).
  bool fail_reads = false;
  // Writes report failure and change nothing; with `throw_on_write` they throw instead.
  bool fail_writes = false;
  bool throw_on_write = false;
  // Counts completed sets only: remove() leaves it alone and a refused set returns before the
  // increment. Storing the same value again still counts.
  int writes = 0;

  std::optional<bool> getBool(std::string_view key) const override { return get<bool>(key); }
  std::optional<int64_t> getInt(std::string_view key) const override { return get<int64_t>(key); }
  std::optional<double> getDouble(std::string_view key) const override { return get<double>(key); }
  std::optional<std::string> getString(std::string_view key) const override {
    return get<std::string>(key);
  }
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const override {
    return get<std::vector<std::string>>(key);
  }
  bool contains(std::string_view key) const override {
    check();
    return values_.count(std::string(key)) > 0;
  }
  std::vector<std::string> keysWithPrefix(std::string_view prefix) const override {
    check();
    std::vector<std::string> keys;
    for (const auto& [k, v] : values_) {
      // Searching back from position 0 can match only at the start, so this is a prefix test. An
      // empty prefix matches every key.
      if (k.rfind(prefix, 0) == 0) keys.push_back(k);
    }
    return keys;
  }
  bool setBool(std::string_view key, bool value) override { return set(key, value); }
  bool setInt(std::string_view key, int64_t value) override { return set(key, value); }
  bool setDouble(std::string_view key, double value) override { return set(key, value); }
  bool setString(std::string_view key, std::string_view value) override {
    return set(key, std::string(value));
  }
  bool setStringList(std::string_view key, const std::vector<std::string>& value) override {
    return set(key, value);
  }
  bool remove(std::string_view key) override {
    if (!writable()) return false;
    // An absent key also gives false, so false alone doesn't mean that the write was refused.
    return values_.erase(std::string(key)) > 0;
  }

 private:
  using Value = std::variant<bool, int64_t, double, std::string, std::vector<std::string>>;

  void check() const {
    if (fail_reads) throw std::runtime_error("store unreadable");
  }
  bool writable() {
    if (throw_on_write) throw std::runtime_error("store not writable");
    return !fail_writes;
  }
  template <typename T>
  std::optional<T> get(std::string_view key) const {
    check();
    auto it = values_.find(std::string(key));
    // A value of another type reads as absent: after setInt("k", 1), getDouble("k") is empty
    // although contains("k") is true.
    if (it == values_.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
    return std::get<T>(it->second);
  }
  bool set(std::string_view key, Value value) {
    if (!writable()) return false;
    ++writes;
    values_[std::string(key)] = std::move(value);
    return true;
  }

  std::map<std::string, Value, std::less<>> values_;
};

}  // namespace vesk::test
