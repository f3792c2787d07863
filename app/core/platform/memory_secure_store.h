// A secure credential store in memory whose answers a test scripts: failures per operation,
// a locked keyring, writes that are dropped or altered, and calls held until released.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/completer.h"
#include "core/platform/secure_store.h"

namespace vesk {

class MemorySecureStore final : public SecureStore {
 public:
  enum class Op { kRead, kWrite, kRemove };
  struct Call {
    Op op;
    std::string key;
  };

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  // Set-up and checks that bypass the scripting and are not logged as calls.
  void put(const std::string& key, const std::string& value) { entries_[key] = value; }
  std::optional<std::string> peek(const std::string& key) const;
  const std::map<std::string, std::string>& entries() const { return entries_; }

  // Every call in the order made (keys only; values are never kept here).
  const std::vector<Call>& calls() const { return calls_; }
  size_t callCount(Op op) const;

  // The next `count` calls of `op` fail with SecureStoreError.
  void failNext(Op op, int count = 1) { failNext_[static_cast<int>(op)] += count; }
  // While locked every call fails.
  void setLocked(bool locked) { locked_ = locked; }
  // Writes report success but keep nothing.
  void setDropWrites(bool drop) { dropWrites_ = drop; }
  // Writes keep this text instead of the value given, so it reads back differently.
  void setStoreAs(std::optional<std::string> stored) { storeAs_ = std::move(stored); }

  // While held, calls wait; release() lets every waiting call go on, in call order. Scripted
  // outcomes are decided when a call goes on, not when it was made.
  void hold() { held_ = true; }
  void release();
  size_t waitingCount() const { return waiting_; }

 private:
  Task<void> gate();
  void check(Op op, const std::string& key);

  std::map<std::string, std::string> entries_;
  std::vector<Call> calls_;
  int failNext_[3] = {0, 0, 0};
  bool locked_ = false;
  bool dropWrites_ = false;
  std::optional<std::string> storeAs_;
  bool held_ = false;
  size_t waiting_ = 0;
  Signal gate_;
};

}  // namespace vesk
