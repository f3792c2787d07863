// The typed key-value semantics that every preferences store shares, kept in one ordered
// JSON object. Subclasses decide where a changed document goes (a file, memory).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/platform/prefs.h"

namespace vesk {

class JsonPrefs : public Prefs {
 public:
  std::optional<bool> getBool(std::string_view key) const override;
  std::optional<int64_t> getInt(std::string_view key) const override;
  std::optional<double> getDouble(std::string_view key) const override;
  std::optional<std::string> getString(std::string_view key) const override;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const override;
  bool contains(std::string_view key) const override;
  std::vector<std::string> keysWithPrefix(std::string_view prefix) const override;

  bool setBool(std::string_view key, bool value) override;
  bool setInt(std::string_view key, int64_t value) override;
  bool setDouble(std::string_view key, double value) override;
  bool setString(std::string_view key, std::string_view value) override;
  bool setStringList(std::string_view key, const std::vector<std::string>& value) override;
  bool remove(std::string_view key) override;

  // Test switches: the next `count` writes fail (and change nothing); or every write fails
  // while `failing` is on.
  void failNextWrites(int count = 1) { failNext_ += count; }
  void setWritesFail(bool failing) { failAll_ = failing; }

 protected:
  JsonPrefs() = default;

  // Stores `text` (the serialised `next`) wherever this store keeps it; false when that
  // failed. Called only for a write that passed the test switches.
  virtual bool commit(const nlohmann::ordered_json& next, const std::string& text) = 0;

  // The document; subclasses fill it when they load.
  nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();

 private:
  const nlohmann::ordered_json* find(std::string_view key) const;
  bool put(std::string_view key, nlohmann::ordered_json value);
  bool apply(nlohmann::ordered_json next);

  int failNext_ = 0;
  bool failAll_ = false;
};

}  // namespace vesk
