/*
 * Commits preferences by keeping the latest text in memory and returning true.
 */
#include "core/platform/memory_prefs.h"

namespace vesk {

bool MemoryPrefs::commit(const nlohmann::ordered_json&, const std::string& text) {
  lastWritten_ = text;
  return true;
}

}  // namespace vesk
