#pragma once

#include <memory>
#include <string>

namespace vesk::standin {

// A non-persistent TUN interface owned through its descriptor: closing it (the destructor, or
// the end of the process, even by a kill) removes the interface with its addresses and routes.
class TunDevice {
 public:
  static std::unique_ptr<TunDevice> Create(const std::string& name, std::string* error);
  ~TunDevice();

  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }

  bool SetMtu(int mtu, std::string* error);
  // "10.67.0.1/30" or "fd60:4:6b65::1/126".
  bool AddAddress(const std::string& cidr, std::string* error);
  bool BringUp(std::string* error);
  // A route of the prefix through this interface, in the main table.
  bool AddRoute(const std::string& cidr, std::string* error);

 private:
  TunDevice(int fd, std::string name, int index) : fd_(fd), name_(std::move(name)), index_(index) {}

  int fd_;
  std::string name_;
  int index_;
};

}  // namespace vesk::standin
