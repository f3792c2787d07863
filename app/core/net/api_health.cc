/*
 * Judges a probe answer in steps, the status before the body is parsed; the two members must be
 * texts, but their values are not compared.
 */
#include "core/net/api_health.h"

#include "common/json_read.h"

namespace vesk::net {

bool isHealthAnswer(int status, std::string_view body) {
  if (status != 200) return false;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return false;
  auto text = [&doc](const char* key) { return json::readString(*doc, key).has_value(); };
  return text("api_version") && text("min_supported_app_version");
}

}  // namespace vesk::net
