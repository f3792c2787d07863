// Desktop notifications: the component that shows a notice on the desktop and reports a click
// on it with the payload it was shown with. The app's one talks to the desktop's notification
// service on the session bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/async/task.h"

namespace vesk {

class DesktopNotifier {
 public:
  using ClickHandler = std::function<void(const std::string& payload)>;
  virtual ~DesktopNotifier() = default;

  // Reaches the notification service; throws when there is none. `defaultLabel` names the
  // action that a click on the notification runs.
  virtual Task<void> init(std::string defaultLabel, ClickHandler onClick) = 0;
  // Shows a notification; one shown again under the same id replaces the earlier one while it
  // is still on screen. Throws when the service refuses it or is gone.
  virtual Task<void> show(uint32_t id, std::string title, std::string body,
                          std::string payload) = 0;
};

// The freedesktop notification service over GDBus, on a connection of its own.
class BusNotifier final : public DesktopNotifier {
 public:
  struct Options {
    // Empty: the session bus.
    std::string busAddress;
  };
  struct State;

  explicit BusNotifier(Options options);
  ~BusNotifier() override;
  BusNotifier(const BusNotifier&) = delete;
  BusNotifier& operator=(const BusNotifier&) = delete;

  Task<void> init(std::string defaultLabel, ClickHandler onClick) override;
  Task<void> show(uint32_t id, std::string title, std::string body, std::string payload) override;

 private:
  Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace vesk
