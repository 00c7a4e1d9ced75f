#pragma once
#include <vector>

#include "VexoTransServer.hh"

class RemoteCAN;

// The remote channels of the last scan that reached a transport server:
// entry i is the server's channel i (RemoteCANChannels), Count() of them
// (RemoteChannelCount), at most Capacity.
//
// Threads: Replace, Clear and the readers run on the scan's thread (or the
// host's, while no other export runs); each channel has its own receive
// thread. Replace retires the channels of the earlier scan first (their
// threads stopped, their references released), so every frame reaches a
// current channel only. When the library is unloaded, every channel is
// retired and the ORB destroyed: no thread runs the library's code after.
class RemoteChannelTable {
 public:
  static constexpr int Capacity = 52;

  ~RemoteChannelTable();
  // Retires the channels held, then makes one channel per element of list,
  // the first Capacity of them. Gives the number made.
  int Replace(const VexoTransServer::ChannelList& list);
  // Retires every channel held.
  void Clear();
  RemoteCAN* At(int i) const;
  int Count() const { return int(channels_.size()); }

 private:
  std::vector<RemoteCAN*> channels_;
};

extern RemoteChannelTable RemoteCANChannels;
inline int RemoteChannelCount() { return RemoteCANChannels.Count(); }
