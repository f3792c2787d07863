/*
 * Collects what identifies this Linux machine and install, and turns it into JSON. collect() reads
 * up to three system files, any of which may be missing, and fills a payload with full-length
 * values; clipping waits until toJson(). The install id is random and kept in the preferences,
 * while the device model is derived afresh from the machine id on each run of collect().
 */
#include "core/device/device_info.h"

#include <glib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/platform/prefs.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

constexpr const char* kInstallIdKey = "app_install_id";

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// A text of blanks only is emptied by the first erase; the npos check then keeps the second one in
// range.
std::string trim(std::string s) {
  const char* blanks = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(blanks));
  auto end = s.find_last_not_of(blanks);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// KEY=value lines; values may be quoted with " or ' and escape with a backslash.
std::map<std::string, std::string> parseEnvFile(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = line.substr(0, eq), raw = line.substr(eq + 1), value;
    // Zero means unquoted: the value then runs to the end of the trimmed line.
    char quote = !raw.empty() && (raw[0] == '"' || raw[0] == '\'') ? raw[0] : 0;
    for (size_t i = quote ? 1 : 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Whatever follows the closing quote is dropped.
      if (quote && c == quote) break;
      // Between single quotes a backslash is an ordinary character. Elsewhere it yields the next
      // character as it is, so "a\"b" gives a"b; a backslash at the very end is kept.
      if (c == '\\' && quote != '\'' && i + 1 < raw.size()) c = raw[++i];
      value.push_back(c);
    }
    // When a key repeats, its last line wins.
    out[key] = value;
  }
  return out;
}

}  // namespace

std::string clipText(const std::string& text, size_t n) {
  const char* start = text.c_str();
  const char* end = start + text.size();
  const char* p = start;
  for (size_t i = 0; i < n && p < end; ++i) {
    p = g_utf8_find_next_char(p, end);
    // GLib answers null when stepping past the last character, so the text has at most n code
    // points and is returned whole: "abc" with n = 3 ends here on the third step.
    if (!p) return text;
  }
  return std::string(start, p);
}

std::string appVersionWithBuild() {
  return std::string(deployment::kAppVersion) + "+" + std::string(deployment::kBuildNumber);
}

nlohmann::ordered_json DeviceInfoPayload::toJson() const {
  nlohmann::ordered_json j;
  j["platform"] = platform;
  // "Ubuntu 24.04.1 LTS" goes out as "Ubuntu 24.04.1 L", 16 code points.
  j["os_version"] = clipText(osVersion, 16);
  // Without a machine id the key is left out rather than sent as null.
  if (deviceModel) j["device_model"] = clipText(*deviceModel, 32);
  j["app_version"] = clipText(appVersion, 8);
  j["install_id"] = installId;
  j["name"] = clipText(name, 32);
  return j;
}

std::string DeviceInfoCollector::deviceModelFor(const std::string& machineId) {
  const std::string key(deployment::kAppId);
  // The app id is the HMAC key and the machine id the message, so changing either gives the device
  // another model. The result is 64 hex digits in memory that GLib allocated; the first 32 are
  // kept.
  gchar* hex = g_compute_hmac_for_string(G_CHECKSUM_SHA256,
                                         reinterpret_cast<const guchar*>(key.data()), key.size(),
                                         machineId.c_str(), static_cast<gssize>(machineId.size()));
  std::string out(hex);
  g_free(hex);
  return out.substr(0, 32);
}

std::string DeviceInfoCollector::installId() {
  // A stored id is reused; a new one is saved before it is returned, so later calls find it.
  if (auto id = prefs_.getString(kInstallIdKey)) return *id;
  gchar* uuid = g_uuid_string_random();
  std::string id(uuid);
  g_free(uuid);
  prefs_.setString(kInstallIdKey, id);
  return id;
}

Task<DeviceInfoPayload> DeviceInfoCollector::collect() {
  DeviceInfoPayload p;
  p.installId = installId();
  p.appVersion = appVersionWithBuild();

  std::map<std::string, std::string> os;
  if (auto text = readFile(paths_.osRelease)) os = parseEnvFile(*text);
  // The LSB file stands in key by key: an os-release without VERSION (rolling releases)
  // still gets the LSB version.
  if (auto lsb = readFile(paths_.lsbRelease)) {
    auto l = parseEnvFile(*lsb);
    // Presence counts, not content: an empty VERSION in os-release still blocks the LSB value.
    if (!os.count("VERSION") && l.count("LSB_VERSION")) os["VERSION"] = l["LSB_VERSION"];
    if (!os.count("PRETTY_NAME") && l.count("DISTRIB_DESCRIPTION")) {
      os["PRETTY_NAME"] = l["DISTRIB_DESCRIPTION"];
    }
  }
  std::string name = os.count("NAME") && !os["NAME"].empty() ? os["NAME"] : "Linux";
  std::string version = os.count("VERSION") ? os["VERSION"] : "";
  // Without a VERSION the name alone describes the system.
  p.osVersion = version.empty() ? name : name + " " + version;
  std::string pretty =
      os.count("PRETTY_NAME") && !os["PRETTY_NAME"].empty() ? os["PRETTY_NAME"] : "Linux";
  p.name = pretty + " (Linux)";

  if (auto id = readFile(paths_.machineId)) {
    // The file normally ends in a newline, which would otherwise change the hash.
    std::string trimmed = trim(*id);
    if (!trimmed.empty()) p.deviceModel = deviceModelFor(trimmed);
  }
  co_return p;
}

}  // namespace vesk
