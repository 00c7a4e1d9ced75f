#include "remote/RemoteChannelTable.h"

#include "remote/RemoteCAN.h"
#include "remote/RemoteOrb.h"
#include "transport/can/PortCAN.h"

RemoteChannelTable RemoteCANChannels;

namespace {
// Destroyed first when the library unloads (or the process ends): the
// receive threads end before the code they run goes, then the ORB and its
// own threads.
struct UnloadGuard {
  ~UnloadGuard() {
    RemoteCANChannels.Clear();
    RemoteOrb::Shutdown();
  }
} unloadGuard;
}  // namespace

RemoteChannelTable::~RemoteChannelTable() { Clear(); }

void RemoteChannelTable::Clear() {
  std::vector<RemoteCAN*> old;
  old.swap(channels_);
  // A node port still naming an old channel is cut loose from it.
  for (RemoteCAN* ch : old) PortCAN::DetachChannel(ch);
  // Every thread is told first, then each is joined: a hung call of one
  // channel does not hold up telling the others.
  for (RemoteCAN* ch : old) ch->RequestStop();
  for (RemoteCAN* ch : old) delete ch;
}

int RemoteChannelTable::Replace(const VexoTransServer::ChannelList& list) {
  Clear();
  CORBA::ULong n = list.length();
  if (n > CORBA::ULong(Capacity)) n = Capacity;
  for (CORBA::ULong i = 0; i < n; i++) channels_.push_back(new RemoteCAN(int(i), list[i]));
  return Count();
}

RemoteCAN* RemoteChannelTable::At(int i) const {
  return i >= 0 && i < Count() ? channels_[size_t(i)] : nullptr;
}
