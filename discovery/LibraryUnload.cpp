#include "discovery/LibraryUnload.h"

#include "core/DeviceTable.h"
#include "discovery/CANSetUp.h"
#include "discovery/EthernetStage.h"
#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/EtherCATDispatchers.h"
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
  // listening, the CAN channels, the remote channels and the EtherCAT
  // masters (retired, not freed: their own unload step retires them again,
  // which does nothing more).
  DeviceTable::RetireAll();
  Retranslators.Clear();
  EthernetStage::Retire();
  TearDownCANChannels();
  RemoteCANChannels.Clear();
  for (DispatcherEtherCAT* master : EtherCATDispatchers) master->Retire();
  // Threads that ended from inside their own callbacks are joined last.
  Thread::JoinOrphans();
}
