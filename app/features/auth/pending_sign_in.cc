/*
 * Turns a waiting code request into one JSON text and back. Both directions must name the same six
 * members, since decode rejects a text that lacks one.
 */
#include "features/auth/pending_sign_in.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace vesk {

std::string PendingSignIn::encode() const {
  // The ordered type keeps members in the order they are set. dump throws on a string that is not
  // valid UTF-8.
  nlohmann::ordered_json entry;
  entry["id"] = id;
  entry["method"] = method == LoginMethod::email ? "email" : "telegram";
  entry["digits"] = digits;
  entry["challenge"] = challenge;
  entry["resend"] = resend;
  entry["expires"] = expires;
  return entry.dump();
}

std::optional<PendingSignIn> PendingSignIn::decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& entry = *parsed;
  auto id = json::readString(entry, "id"), method = json::readString(entry, "method"),
       challenge = json::readString(entry, "challenge");
  auto digits = json::readInt(entry, "digits"), resend = json::readInt(entry, "resend"),
       expires = json::readInt(entry, "expires");
  // Tests presence, not value: a resend of 0 is no reason to reject here.
  if (!id || !method || !challenge || !digits || !resend || !expires) return std::nullopt;
  PendingSignIn out;
  // out.method starts as telegram, so that name needs no assignment.
  if (*method == "email") {
    out.method = LoginMethod::email;
  } else if (*method != "telegram") {
    return std::nullopt;
  }
  out.id = *id;
  out.challenge = *challenge;
  out.digits = *digits;
  out.resend = *resend;
  out.expires = *expires;
  return out;
}

}  // namespace vesk
