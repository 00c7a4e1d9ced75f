#include "discovery/RemoteStage.h"

#include <string>

#include "discovery/CANEnumerator.h"
#include "discovery/DeviceScan.h"
#include "remote/FindTransportServer.h"
#include "remote/RemoteCAN.h"
#include "remote/RemoteChannelTable.h"
#include "remote/RemoteOrb.h"

namespace {
// Finds, resolves and asks the server; false when the stage ends here.
bool ReachServer() {
  std::string name;
  if (!FindTransportServer(&name)) return false;
  // The server of an earlier scan is forgotten once a new one is looked for.
  RemoteOrb::Reset();
  try {
    VexoTransServer::Server_var server = RemoteOrb::ResolveServer(name);
    RemoteOrb::SetServer(VexoTransServer::Server::_duplicate(server));
    if (CORBA::is_nil(server)) {
      RemoteCANChannels.Clear();
    } else {
      VexoTransServer::ChannelList_var channels = server->GetChannels();
      RemoteCANChannels.Replace(channels.in());
    }
    return true;
  } catch (const CORBA::Exception&) {
    // A system exception (bounded by the ORB's time-outs) or a naming
    // exception: the stage ends without a message.
    return false;
  } catch (...) {
    return false;
  }
}
}  // namespace

int ScanRemoteServer(CANEnumerator& enumerator, const CANPlacer& place, bool closeAfterProbe) {
  if (!ReachServer()) return -1;
  enumerator.Register();
  try {
    for (int i = 0; i < RemoteChannelCount(); i++) {
      RemoteCAN* channel = RemoteCANChannels.At(i);
      enumerator.Reset();
      channel->Open();
      ProbeCANChannel(channel, RemoteStage::PauseMs, enumerator, place);
      if (closeAfterProbe) channel->Close();
    }
  } catch (...) {
  }
  enumerator.Unregister();
  return RemoteChannelCount();
}

void RemoteStage::Run(DeviceScan& scan, CANEnumerator& enumerator) {
  ScanRemoteServer(enumerator, PlacerOf(scan), scan.CloseAfterProbe());
}
