// Whether the user has accepted the first-run privacy notice.
#pragma once

#include <sigc++/signal.h>

#include <optional>

namespace vesk {

class Prefs;

inline constexpr const char* kPrivacyNoticeKey = "app_privacy_notice_v1";

class PrivacyNoticeSeen {
 public:
  // A null store behaves like one that fails: the notice counts as not accepted.
  explicit PrivacyNoticeSeen(Prefs* prefs);
  PrivacyNoticeSeen(const PrivacyNoticeSeen&) = delete;
  PrivacyNoticeSeen& operator=(const PrivacyNoticeSeen&) = delete;

  // Reads the store once; absent or failing gives false.
  bool build();
  // None until `build` has read the store.
  std::optional<bool> value() const { return value_; }

  // Accepted: the value turns true at once (the gate moves on), then it is saved; a failed
  // save only means the notice shows again at the next start.
  void accept();

  sigc::signal<void(bool)>& signalChanged() { return changed_; }

 private:
  Prefs* prefs_;
  std::optional<bool> value_;
  sigc::signal<void(bool)> changed_;
};

// The flag for the app's run: the first call creates it with the given store and reads it.
PrivacyNoticeSeen& privacyNoticeProvider(Prefs* prefs);

}  // namespace vesk
