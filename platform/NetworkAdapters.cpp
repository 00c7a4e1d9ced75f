/*
 * Walks the capture library's adapter list and keeps the IPv4 address and netmask of each entry
 * that has a broadcast address, both converted to host byte order.
 */
#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

std::vector<NetworkAdapters::Network> NetworkAdapters::BroadcastNetworks() {
  std::vector<Network> out;
  char error[PCAP_ERRBUF_SIZE > 256 ? PCAP_ERRBUF_SIZE : 256];
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, error) != 0) all = nullptr;
  for (pcap_if_t* dev = all; dev; dev = dev->next) {
    for (pcap_addr_t* a = dev->addresses; a; a = a->next) {
      if (!a->addr || a->addr->sa_family != AF_INET) continue;
      // Entries without a broadcast address or a netmask are skipped.
      if (!a->broadaddr || !a->netmask) continue;
      const sockaddr_in* addr = reinterpret_cast<const sockaddr_in*>(a->addr);
      const sockaddr_in* mask = reinterpret_cast<const sockaddr_in*>(a->netmask);
      out.push_back({ntohl(addr->sin_addr.s_addr), ntohl(mask->sin_addr.s_addr)});
    }
  }
  // Freed only when the listing succeeded.
  if (all) pcap_freealldevs(all);
  return out;
}
