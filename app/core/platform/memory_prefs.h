// A preferences store that lives in memory only, with the same semantics as the file store
// (typed reads, key order, strict UTF-8, failure switches). For tests of other components.
#pragma once

#include "core/platform/json_prefs.h"

namespace vesk {

class MemoryPrefs final : public JsonPrefs {
 public:
  MemoryPrefs() = default;
  // The text of the last successful write ("" before the first one).
  const std::string& lastWritten() const { return lastWritten_; }

 protected:
  bool commit(const nlohmann::ordered_json& next, const std::string& text) override;

 private:
  std::string lastWritten_;
};

}  // namespace vesk
