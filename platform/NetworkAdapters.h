#pragma once
#include <cstdint>
#include <vector>

// The host's IPv4 networks as the packet-capture library lists them.
class NetworkAdapters {
 public:
  struct Network {
    uint32_t address;  // host byte order
    uint32_t netmask;  // host byte order
  };
  // Every IPv4 address entry that carries a broadcast address, adapter by
  // adapter and entry by entry in the capture library's order. A failed
  // listing gives none.
  static std::vector<Network> BroadcastNetworks();
  // The directed broadcast of a network: the host part all ones.
  static uint32_t DirectedBroadcast(uint32_t address, uint32_t netmask) {
    return (address & netmask) | ~netmask;
  }
};
