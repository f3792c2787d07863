// The network the machine uses, as the quality and load components key their state by it,
// and the signed-in account as they see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/hash.h"
#include "core/auth/auth_state.h"

namespace vesk {

struct QualityLink {
  // The interface that carries the default route; absent only in the fallback value.
  std::optional<std::string> adapter;
  // "wifi", "ethernet", "cellular", or "other" (the fallback value only).
  std::string transport = "other";
  // qualityId of the identity text; empty in the fallback value.
  std::string linkId;
  std::string interface;
  // False only in the fallback value.
  bool usable = false;

  // No usable network: no default route, a tunnel where none may be, or a bad name.
  static const QualityLink& fallback();

  // Two links are the same network exactly when their epochs are equal.
  std::string epoch() const;

  bool operator==(const QualityLink&) const = default;
};

struct QualitySession {
  int64_t accountId = 0;
  std::string accessToken;
  bool operator==(const QualitySession&) const = default;
};

// The session of a signed-in state; none for every other state.
std::optional<QualitySession> qualitySessionFrom(const AuthState& state);

}  // namespace vesk
