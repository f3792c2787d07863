// Fakes at the engine's seams: a clock the test drives, a core and starter that do what the test
// scripts, a fetch that answers when the test says, and an output that the test can wait on.
// Waits here are on events; the real-time bound only turns a hang into a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/core.h"
#include "engine/fetcher.h"
#include "engine/io.h"
#include "engine/waiter.h"

namespace vesk::engine::testing {

inline constexpr auto kHangGuard = std::chrono::seconds(20);

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t startMs) : now_(startMs) {}

  std::int64_t nowMs() const override { return now_.load(); }

  void wait(Waiter& waiter, std::optional<std::int64_t> deadlineMs) override {
    {
      std::lock_guard lock(mutex_);
      waiters_.insert(&waiter);
      ++waits_;
    }
    waitBegun_.notify_all();
    for (;;) {
      if (deadlineMs && now_.load() >= *deadlineMs) break;
      if (waiter.waitFor(-1)) break;
    }
    std::lock_guard lock(mutex_);
    waiters_.erase(&waiter);
  }

  void advance(std::int64_t ms) {
    now_ += ms;
    std::lock_guard lock(mutex_);
    for (Waiter* w : waiters_) w->notify();
  }

  // How many waits on this clock have begun in all.
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Returns once more than `seen` waits have begun.
  void awaitWaitsAbove(int seen) {
    std::unique_lock lock(mutex_);
    waitBegun_.wait_for(lock, kHangGuard, [&] { return waits_ > seen; });
  }

 private:
  std::atomic<std::int64_t> now_;
  std::mutex mutex_;
  std::condition_variable waitBegun_;
  int waits_ = 0;
  std::set<Waiter*> waiters_;
};

// Collects what the engine writes; can fail every write after a number of lines.
class CaptureWriter final : public ByteWriter {
 public:
  explicit CaptureWriter(std::optional<std::size_t> failAfterLines = std::nullopt)
      : failAfter_(failAfterLines) {}

  bool write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (failAfter_ && lines_.size() >= *failAfter_) return false;
    buffer_.append(bytes);
    std::size_t lf;
    while ((lf = buffer_.find('\n')) != std::string::npos) {
      lines_.push_back(buffer_.substr(0, lf));
      buffer_.erase(0, lf + 1);
    }
    cv_.notify_all();
    return true;
  }

  // Waits until at least n lines have been written; gives all lines so far.
  std::vector<std::string> await(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kHangGuard, [&] { return lines_.size() >= n; });
    return lines_;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string rest() {
    std::lock_guard lock(mutex_);
    return buffer_;
  }

 private:
  std::optional<std::size_t> failAfter_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<std::string> lines_;
};

class FakeCore final : public Core {
 public:
  explicit FakeCore(std::string configuration) : configuration_(std::move(configuration)) {}
  void stop() override {
    ++stops_;
    ended().raise();
  }
  void endByItself() { ended().raise(); }
  const std::string& configuration() const { return configuration_; }
  int stops() const { return stops_.load(); }

 private:
  std::string configuration_;
  std::atomic<int> stops_{0};
};

// Blocks until the test opens the gate or the cancellation ends (or its deadline passes on a
// clock that the test advances and then opens the gate).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when cancelled first.
  bool pass(const Cancellation& cancel) {
    auto id = cancel.subscribe([this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kHangGuard, [&] { return open_ || cancel.cancelled(); });
    bool opened = open_;
    lock.unlock();
    cancel.unsubscribe(id);
    return opened;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts calls, so a test can wait until the engine has reached a seam.
class CallLog {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    ++calls_;
    cv_.notify_all();
  }
  void await(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kHangGuard, [&] { return calls_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
};

struct StartScript {
  std::string failureClass;  // empty with ok false: a plain error
  bool ok = true;
  std::shared_ptr<Gate> gate;  // when set, the start waits for it (or the cancellation)
};

class FakeCores final : public CoreStarter {
 public:
  void script(StartScript s) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(s));
  }

  CoreStart startCore(const Cancellation& cancel, std::string_view configuration) override {
    StartScript s;
    {
      std::lock_guard lock(mutex_);
      started_.emplace_back(configuration);
      if (!scripts_.empty()) {
        s = scripts_.front();
        scripts_.pop_front();
      }
    }
    entered_.note();
    CoreStart result = run(s, cancel, configuration);
    finished_.note();
    return result;
  }

  void killAll() override {}

  // Starts begun, and starts that have given their result.
  CallLog& entered() { return entered_; }
  CallLog& calls() { return finished_; }

  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::shared_ptr<FakeCore> core(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < cores_.size() ? cores_[i] : nullptr;
  }
  std::size_t coreCount() {
    std::lock_guard lock(mutex_);
    return cores_.size();
  }

 private:
  CoreStart run(const StartScript& s, const Cancellation& cancel, std::string_view configuration) {
    if (s.gate && !s.gate->pass(cancel)) return {nullptr, {}, "cancelled"};
    if (cancel.cancelled()) return {nullptr, {}, "cancelled"};
    if (!s.ok) return {nullptr, s.failureClass, "start failed"};
    auto core = std::make_shared<FakeCore>(std::string(configuration));
    std::lock_guard lock(mutex_);
    cores_.push_back(core);
    return {core, {}, {}};
  }

  std::mutex mutex_;
  std::deque<StartScript> scripts_;
  std::vector<std::string> started_;
  std::vector<std::shared_ptr<FakeCore>> cores_;
  CallLog entered_;
  CallLog finished_;
};

struct FetchScript {
  FetchResult result;
  std::shared_ptr<Gate> gate;
};

class FakeFetch {
 public:
  void script(FetchResult r, std::shared_ptr<Gate> gate = nullptr) {
    std::lock_guard lock(mutex_);
    scripts_.push_back({std::move(r), std::move(gate)});
  }

  Fetcher fetcher() {
    return [this](const Cancellation& cancel, const ProfileRequest& request) {
      FetchScript s{{{}, std::nullopt, "service unavailable"}, nullptr};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        deadlines_.push_back(cancel.deadlineMs());
        if (!scripts_.empty()) {
          s = scripts_.front();
          scripts_.pop_front();
        }
      }
      calls_.note();
      if (s.gate && !s.gate->pass(cancel)) return FetchResult{{}, std::nullopt, "cancelled"};
      return s.result;
    };
  }

  std::vector<ProfileRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::optional<std::int64_t>> deadlines() {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }
  CallLog& calls() { return calls_; }

 private:
  std::mutex mutex_;
  std::deque<FetchScript> scripts_;
  std::vector<ProfileRequest> requests_;
  std::vector<std::optional<std::int64_t>> deadlines_;
  CallLog calls_;
};

// Hands out a text in chunks of a fixed size, then the end (or a read error).
class ChunkReader final : public ByteReader {
 public:
  ChunkReader(std::string data, std::size_t chunk, bool failAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), failAtEnd_(failAtEnd) {}
  ssize_t read(char* buffer, std::size_t size) override {
    if (pos_ >= data_.size()) return failAtEnd_ ? -1 : 0;
    std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::string data_;
  std::size_t chunk_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
};

}  // namespace vesk::engine::testing
