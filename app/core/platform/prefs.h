// The key-value preferences store that every component shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Reads come from memory; each write is applied to the file before it returns (atomic
// replace, mode 0600), so writes are serialised by the one main loop and a write that
// returns false changed nothing, in memory or on disk. A value read under the wrong type
// is absent. Keys keep the order in which they were first written.
class Prefs {
 public:
  virtual ~Prefs() = default;

  virtual std::optional<bool> getBool(std::string_view key) const = 0;
  virtual std::optional<int64_t> getInt(std::string_view key) const = 0;
  virtual std::optional<double> getDouble(std::string_view key) const = 0;
  virtual std::optional<std::string> getString(std::string_view key) const = 0;
  virtual std::optional<std::vector<std::string>> getStringList(std::string_view key) const = 0;
  virtual bool contains(std::string_view key) const = 0;
  virtual std::vector<std::string> keysWithPrefix(std::string_view prefix) const = 0;

  virtual bool setBool(std::string_view key, bool value) = 0;
  virtual bool setInt(std::string_view key, int64_t value) = 0;
  virtual bool setDouble(std::string_view key, double value) = 0;
  virtual bool setString(std::string_view key, std::string_view value) = 0;
  virtual bool setStringList(std::string_view key, const std::vector<std::string>& value) = 0;
  virtual bool remove(std::string_view key) = 0;
};

}  // namespace vesk
