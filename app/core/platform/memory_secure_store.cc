/*
 * Serves a string map through the asynchronous store interface, with outcomes scripted beforehand.
 * Read, write and remove each log the call, wait in gate() while the store is held, let check()
 * throw, and only then touch the map.
 */
#include "core/platform/memory_secure_store.h"

namespace vesk {

namespace {

const char* nameOf(MemorySecureStore::Op op) {
  switch (op) {
    case MemorySecureStore::Op::kRead:
      return "read";
    case MemorySecureStore::Op::kWrite:
      return "write";
    case MemorySecureStore::Op::kRemove:
      return "delete";
  }
  return "call";
}

}  // namespace

std::optional<std::string> MemorySecureStore::peek(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t MemorySecureStore::callCount(Op op) const {
  size_t n = 0;
  for (const auto& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

void MemorySecureStore::release() {
  held_ = false;
  // The fresh signal is in place before the old one completes, so a call made after another hold()
  // waits on the new one instead of passing through.
  Signal open = gate_;
  gate_ = Signal();
  open.complete({});
}

Task<void> MemorySecureStore::gate() {
  if (!held_) co_return;
  ++waiting_;
  // A copy, because release() replaces gate_ while this call is still waiting.
  Signal wait = gate_;
  co_await wait;
  --waiting_;
}

void MemorySecureStore::check(Op op, const std::string& key) {
  const std::string what = std::string("keyring ") + nameOf(op) + " of \"" + key + "\" failed: ";
  // The lock is tested first, so a locked failure uses up no scripted one: after failNext(kRead,
  // 2), two unlocked reads still fail.
  if (locked_) throw SecureStoreError(what + "the keyring is locked");
  int& fail = failNext_[static_cast<int>(op)];
  if (fail == 0) return;
  --fail;
  throw SecureStoreError(what + "scripted failure");
}

Task<std::optional<std::string>> MemorySecureStore::read(std::string key) {
  calls_.push_back({Op::kRead, key});
  co_await gate();
  check(Op::kRead, key);
  co_return peek(key);
}

Task<void> MemorySecureStore::write(std::string key, std::string value) {
  calls_.push_back({Op::kWrite, key});
  co_await gate();
  check(Op::kWrite, key);
  if (dropWrites_) co_return;
  entries_[key] = storeAs_ ? *storeAs_ : value;
}

Task<void> MemorySecureStore::remove(std::string key) {
  calls_.push_back({Op::kRemove, key});
  co_await gate();
  check(Op::kRemove, key);
  entries_.erase(key);
}

}  // namespace vesk
