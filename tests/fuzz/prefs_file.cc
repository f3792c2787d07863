// The preferences file as found at start: any bytes load as a store (empty when unusable),
// and every key in it reads as some type or none.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/file_prefs.h"
#include "fuzz/fuzz_input.h"

namespace {

std::string scratchFile() {
  static const std::string path = [] {
    char folder[] = "/tmp/vesk-fuzz-prefs-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    return std::string(folder) + "/preferences.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An unreadable file is warned about at every start; here that is nearly every input.
  static const guint quiet = g_log_set_handler(
      "vesk-app", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
      nullptr);
  (void)quiet;
  const std::string path = scratchFile();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  vesk::FilePrefs prefs(path);
  for (const auto& key : prefs.keysWithPrefix("")) {
    if (!prefs.contains(key)) std::abort();
    (void)prefs.getBool(key);
    (void)prefs.getInt(key);
    (void)prefs.getDouble(key);
    (void)prefs.getString(key);
    (void)prefs.getStringList(key);
  }
  return 0;
}
