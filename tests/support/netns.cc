/*
 * Works on the calling process's network namespace through short-lived sockets: two helpers read
 * or change interface flags by ioctl, and the third builds an ICMP packet by hand. Each opens its
 * own descriptor and closes it before returning, so calls share nothing.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vesk::testing {

bool bringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // SIOCSIFFLAGS replaces the whole flag set, so IFF_UP is added to the flags just read.
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

bool interfaceIsUp(const std::string& name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  close(fd);
  return up;
}

bool sendEchoRequest(const std::string& address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  unsigned char packet[64] = {};
  icmphdr* header = reinterpret_cast<icmphdr*>(packet);
  header->type = ICMP_ECHO;
  header->un.echo.id = htons(static_cast<uint16_t>(getpid()));
  header->un.echo.sequence = htons(1);
  uint32_t sum = 0;
  // The Internet checksum, taken while its own field is still zero: big-endian 16-bit words are
  // added, carries folded back in and the complement stored. A sum of 0x1F7FE folds to 0xF7FF and
  // is stored as 0x0800.
  for (size_t i = 0; i < sizeof packet; i += 2) sum += (packet[i] << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  header->checksum = htons(static_cast<uint16_t>(~sum));
  const bool sent = sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(sizeof packet);
  close(fd);
  return sent;
}

}  // namespace vesk::testing
