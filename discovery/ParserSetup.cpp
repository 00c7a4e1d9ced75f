#include "discovery/ParserSetup.h"

#include "core/DeviceTable.h"
#include "discovery/CANSetUp.h"
#include "discovery/LibraryUnload.h"
#include "ethercat/EtherCATDispatchers.h"
#include "remote/RemoteOrb.h"
#include "transport/can/RetranslatorList.h"

namespace {
bool ParserInitialised = false;
}

bool ParserSetup::Initialised() { return ParserInitialised; }

int ParserSetup::Init() {
  if (ParserInitialised) return 1;
  LibraryUnload::Arm();

  // The CAN adapter library and its channels 1 and 2 (none without it).
  SetUpCANChannels();

  // The devices of an earlier set-up are retired, not just forgotten: their
  // ports, receive threads and stream and wait-step subscriptions would
  // otherwise live on with nothing able to reach them. Retiring the slots
  // also empties the wait-step table.
  DeviceTable::RetireAll();
  // A serial gateway's carrier went with its device: the gateways of the
  // earlier scan go too, as at the start of a scan.
  Retranslators.Clear();

  // Socket-library start-up: POSIX sockets need none.

  // One EtherCAT master per capture adapter; the masters of an earlier
  // set-up are retired (their devices went just above).
  SetUpEtherCATMasters();

  ParserInitialised = true;

  // No transport server is known until a scan resolves one (the ORB itself
  // is made by the first scan that finds a server).
  try {
    RemoteOrb::Reset();
  } catch (const CORBA::SystemException&) {
    return 0;
  }
  return 1;
}

int ParserSetup::Close() {
  // The CAN nodes' ports are cut loose from the channels first.
  int result = TearDownCANChannels();
  ParserInitialised = false;
  return result;
}
