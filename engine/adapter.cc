/*
 * Walks the system's interface list until one entry has the right name, is up and carries the
 * expected IPv4 address.
 */
#include "engine/adapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include "engine/profile.h"

namespace vesk::engine {

bool adapterReady() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  in_addr wanted{};
  inet_pton(AF_INET, std::string(kAdapterAddress).c_str(), &wanted);
  bool ready = false;
  for (ifaddrs* a = list; a && !ready; a = a->ifa_next) {
    // An interface has one entry per address, so a mismatch moves on to the next entry instead of
    // ending the search.
    if (!a->ifa_name || kTunName != a->ifa_name) continue;
    if (!(a->ifa_flags & IFF_UP) || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    ready = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
  }
  freeifaddrs(list);
  return ready;
}

}  // namespace vesk::engine
