/*
 * Exercises an in-memory secure store and its switches for failing, locking, altering and delaying
 * calls. Plain results are awaited with `settled`, while expected failures are launched into a
 * Completer and read from it afterwards. Direct access through put and peek sets up and inspects
 * entries without going through the asynchronous calls. For delayed calls the order matters: hold,
 * launch, script the outcome, then release.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/settled.h"
#include "core/async/completer.h"
#include "core/platform/memory_secure_store.h"

namespace vesk {
namespace {

using Op = MemorySecureStore::Op;

using test::settled;

// Starts one operation on "k" and gives all three the same result type, so tests can loop over
// operations. A failure stays inside the Completer until failureOf looks at it.
Completer<std::monostate> run(MemorySecureStore& s, Op op) {
  switch (op) {
    case Op::kRead:
      // A read yields a value, so a small coroutine awaits and drops it. The store is passed as a
      // parameter, not captured: captures live in the temporary lambda object, which may be gone
      // when the coroutine resumes.
      return launch([](MemorySecureStore& st) -> Task<void> { co_await st.read("k"); }(s));
    case Op::kWrite:
      return launch(s.write("k", "secret-value"));
    case Op::kRemove:
      return launch(s.remove("k"));
  }
  return {};
}

// peek rethrows a stored failure. An empty result means success; exceptions other than
// SecureStoreError pass through and fail the test.
std::string failureOf(Completer<std::monostate> c) {
  try {
    c.peek();
  } catch (const SecureStoreError& e) {
    return e.what();
  }
  return "";
}

TEST(MemorySecureStore, StoresReadsAndDeletes) {
  MemorySecureStore s;
  EXPECT_EQ(settled(s.read("k")), std::nullopt);
  settled(s.write("k", "v1"));
  settled(s.write("k", "v2"));
  EXPECT_EQ(settled(s.read("k")), "v2");
  settled(s.remove("k"));
  settled(s.remove("k"));  // absent: not a failure
  EXPECT_EQ(settled(s.read("k")), std::nullopt);
  // Counts include calls without effect: the second remove found nothing and is still counted.
  EXPECT_EQ(s.callCount(Op::kRead), 3u);
  EXPECT_EQ(s.callCount(Op::kWrite), 2u);
  EXPECT_EQ(s.callCount(Op::kRemove), 2u);
}

TEST(MemorySecureStore, ScriptedFailureHitsOnlyItsOperationAndOnlyOnce) {
  for (Op op : {Op::kRead, Op::kWrite, Op::kRemove}) {
    SCOPED_TRACE(static_cast<int>(op));
    MemorySecureStore s;
    s.put("k", "secret-value");
    s.failNext(op);
    // The other two operations run first and must neither fail nor use up the scripted failure.
    for (Op other : {Op::kRead, Op::kWrite, Op::kRemove}) {
      if (other != op) {
        EXPECT_EQ(failureOf(run(s, other)), "");
      }
    }
    std::string message = failureOf(run(s, op));
    EXPECT_NE(message, "");
    // The error text must not reveal the stored value, since messages may end up in logs.
    EXPECT_EQ(message.find("secret-value"), std::string::npos);
    EXPECT_EQ(failureOf(run(s, op)), "");  // the next one goes through
  }
}

TEST(MemorySecureStore, LockedKeyringFailsEveryCallAndKeepsEntries) {
  MemorySecureStore s;
  s.put("k", "v");
  s.setLocked(true);
  for (Op op : {Op::kRead, Op::kWrite, Op::kRemove}) EXPECT_NE(failureOf(run(s, op)), "");
  // peek ignores the lock, which shows that the failed write and remove left "v" in place.
  EXPECT_EQ(s.peek("k"), "v");
  s.setLocked(false);
  EXPECT_EQ(settled(s.read("k")), "v");
}

// A dropped or altered write still reports success, so callers can notice it only by reading back.
TEST(MemorySecureStore, WritesCanBeDroppedOrAltered) {
  MemorySecureStore s;
  s.setDropWrites(true);
  settled(s.write("k", "v"));
  EXPECT_EQ(settled(s.read("k")), std::nullopt);
  s.setDropWrites(false);
  s.setStoreAs("something else");
  settled(s.write("k", "v"));
  EXPECT_EQ(settled(s.read("k")), "something else");
}

TEST(MemorySecureStore, HeldCallsWaitAndTakeTheScriptOfTheirRelease) {
  MemorySecureStore s;
  s.put("k", "v");
  s.hold();
  auto read = launch(s.read("k"));
  auto removed = launch(s.remove("k"));
  EXPECT_FALSE(read.isCompleted());
  EXPECT_FALSE(removed.isCompleted());
  EXPECT_EQ(s.waitingCount(), 2u);
  // Held calls are recorded when made, not when they finish.
  EXPECT_EQ(s.calls().size(), 2u);
  s.failNext(Op::kRemove);  // decided when the call goes on
  s.release();
  ASSERT_TRUE(read.isCompleted());
  // The read was queued before the remove, so it sees "v"; the remove then fails and the entry
  // stays.
  EXPECT_EQ(*read.peek(), "v");  // calls go on in the order made
  EXPECT_NE(failureOf(removed), "");
  EXPECT_EQ(s.peek("k"), "v");
}

}  // namespace
}  // namespace vesk
