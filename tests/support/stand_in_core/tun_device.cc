/*
 * Creates a TUN interface through /dev/net/tun and configures it. MTU and flags are set by ioctl
 * on the interface name; addresses and routes go out as rtnetlink messages that carry the
 * interface index, which is why Create looks up both. ParsePrefix turns CIDR text into the bytes
 * both netlink calls need, and NetlinkRequest builds the message and waits for the kernel's
 * verdict. Failures come back as null or false with the reason in *error. Bring the interface up
 * before adding routes.
 */
#include "tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "io.h"

namespace vesk::standin {

namespace {

struct Prefix {
  int family = AF_INET;
  unsigned char bytes[16] = {};
  int length = 0;
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Prefix> ParsePrefix(const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return std::nullopt;
  Prefix prefix;
  std::string ip = cidr.substr(0, slash);
  prefix.family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(prefix.family, ip.c_str(), prefix.bytes) != 1) return std::nullopt;
  auto length = ParseInt(std::string_view(cidr).substr(slash + 1));
  if (!length || *length < 0 || *length > static_cast<int64_t>(prefix.size() * 8)) {
    return std::nullopt;
  }
  prefix.length = static_cast<int>(*length);
  return prefix;
}

// One rtnetlink request with its acknowledgement.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags) {
    header()->nlmsg_len = NLMSG_LENGTH(0);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    header()->nlmsg_seq = 1;
  }

  template <typename T>
  T* Body() {
    // This resets the message length, so call Body once and before any Attribute. The rest of the
    // zeroed buffer lets callers fill in just the fields they need.
    header()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return reinterpret_cast<T*>(NLMSG_DATA(header()));
  }

  void Attribute(uint16_t type, const void* data, size_t size) {
    // Each attribute starts at the aligned end of the message and then extends it. An IPv4 address
    // request grows from 24 bytes (16 header, 8 body) to 32 and then 40. The caller must keep the
    // total within the 512 bytes of buffer_.
    auto* attribute = reinterpret_cast<rtattr*>(buffer_ + NLMSG_ALIGN(header()->nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }

  // 0 on success, else the errno the kernel answered with.
  int Send() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Stays EIO when no usable acknowledgement arrives, so a short or unexpected answer is not
    // taken for success.
    int result = EIO;
    if (sendto(fd, buffer_, header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) >= 0) {
      char answer[4096];
      ssize_t n = recv(fd, answer, sizeof answer, 0);
      auto* reply = reinterpret_cast<nlmsghdr*>(answer);
      if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
          reply->nlmsg_type == NLMSG_ERROR) {
        // The kernel reports a negative errno, or 0 as the acknowledgement, hence the sign change.
        result = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(reply))->error;
      }
    } else {
      result = errno;
    }
    close(fd);
    return result;
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }
  alignas(nlmsghdr) char buffer_[512] = {};
};

bool InterfaceIoctl(const std::string& name, unsigned long request, ifreq* ifr,
                    std::string* error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The callers pass a zeroed ifreq, so copying at most IFNAMSIZ - 1 characters leaves the name
  // terminated.
  std::strncpy(ifr->ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ioctl(fd, request, ifr) == 0;
  // errno is read before close, which could overwrite it.
  if (!ok) *error = std::strerror(errno);
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<TunDevice> TunDevice::Create(const std::string& name, std::string* error) {
  // IFNAMSIZ counts the terminating zero, so a name has at most 15 characters.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *error = "invalid interface name";
    return nullptr;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return nullptr;
  }
  ifreq ifr{};
  // Without IFF_NO_PI every packet would carry a four-byte prefix, and readers expect the IP
  // header at byte 0.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) {
    *error = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<TunDevice>(new TunDevice(fd, name, index));
}

TunDevice::~TunDevice() { close(fd_); }

bool TunDevice::SetMtu(int mtu, std::string* error) {
  ifreq ifr{};
  ifr.ifr_mtu = mtu;
  return InterfaceIoctl(name_, SIOCSIFMTU, &ifr, error);
}

bool TunDevice::BringUp(std::string* error) {
  ifreq ifr{};
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and extended.
  if (!InterfaceIoctl(name_, SIOCGIFFLAGS, &ifr, error)) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  return InterfaceIoctl(name_, SIOCSIFFLAGS, &ifr, error);
}

bool TunDevice::AddAddress(const std::string& cidr, std::string* error) {
  auto prefix = ParsePrefix(cidr);
  if (!prefix) {
    *error = "invalid address " + cidr;
    return false;
  }
  // NLM_F_EXCL makes an address that is already present fail with EEXIST instead of passing
  // unnoticed.
  NetlinkRequest request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* body = request.Body<ifaddrmsg>();
  body->ifa_family = static_cast<unsigned char>(prefix->family);
  body->ifa_prefixlen = static_cast<unsigned char>(prefix->length);
  // No duplicate detection: the address must be usable at once, as on a point-to-point link.
  body->ifa_flags = prefix->family == AF_INET6 ? IFA_F_NODAD : 0;
  body->ifa_scope = RT_SCOPE_UNIVERSE;
  body->ifa_index = static_cast<unsigned>(index_);
  request.Attribute(IFA_LOCAL, prefix->bytes, prefix->size());
  // IFA_ADDRESS would name the peer on a point-to-point link; giving it the local address means no
  // separate peer.
  request.Attribute(IFA_ADDRESS, prefix->bytes, prefix->size());
  if (int rc = request.Send(); rc != 0) {
    *error = std::strerror(rc);
    return false;
  }
  return true;
}

bool TunDevice::AddRoute(const std::string& cidr, std::string* error) {
  auto prefix = ParsePrefix(cidr);
  if (!prefix) {
    *error = "invalid route " + cidr;
    return false;
  }
  NetlinkRequest request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  auto* body = request.Body<rtmsg>();
  body->rtm_family = static_cast<unsigned char>(prefix->family);
  body->rtm_dst_len = static_cast<unsigned char>(prefix->length);
  body->rtm_table = RT_TABLE_MAIN;
  body->rtm_protocol = RTPROT_BOOT;
  // The route has no gateway, so for IPv4 its destinations count as directly reachable on the
  // link.
  body->rtm_scope = prefix->family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  body->rtm_type = RTN_UNICAST;
  request.Attribute(RTA_DST, prefix->bytes, prefix->size());
  uint32_t index = static_cast<uint32_t>(index_);
  request.Attribute(RTA_OIF, &index, sizeof index);
  if (int rc = request.Send(); rc != 0) {
    *error = std::strerror(rc);
    return false;
  }
  return true;
}

}  // namespace vesk::standin
