#include "discovery/LibraryUnload.h"

#include "core/DeviceTable.h"
#include "discovery/CANSetUp.h"
#include "discovery/EthernetStage.h"
#include "platform/Thread.h"
#include "remote/RemoteChannelTable.h"
#include "transport/can/RetranslatorList.h"

namespace {
struct Guard {
  ~Guard() { LibraryUnload::RetireEverything(); }
};
}  // namespace

void LibraryUnload::Arm() { static Guard guard; }

void LibraryUnload::RetireEverything() {
  // Devices first (a node device holds its gateway's carrier), then the
  // gateways, the carriers nobody uses any more, a discovery still
  // listening, the CAN channels and the remote channels.
  DeviceTable::RetireAll();
  Retranslators.Clear();
  EthernetStage::Retire();
  TearDownCANChannels();
  RemoteCANChannels.Clear();
  // Threads that ended from inside their own callbacks are joined last.
  Thread::JoinOrphans();
}
