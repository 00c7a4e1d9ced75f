#include "discovery/EthernetStage.h"

#include <vector>

#include "core/Device.h"
#include "discovery/DeviceScan.h"
#include "platform/Clock.h"
#include "transport/can/RetranslatorCAN.h"
#include "transport/can/RetranslatorList.h"
#include "transport/ethernet/AddressList.h"
#include "transport/ethernet/PortEthernet.h"
#include "transport/ethernet/UDPSocket.h"

UDPSocket* DiscoverySocket = nullptr;

namespace {
// The carriers of the Ethernet gateways made by the last scan. The stage
// holds one reference on each, so no gateway or node ever deletes one; the
// next scan's stage deletes them once their gateways and nodes are gone.
// Never destroyed, so the carriers stay reachable to the end of the process.
std::vector<PortEthernet*>& carriers = *new std::vector<PortEthernet*>();

void RetireOldCarriers() {
  std::vector<PortEthernet*> keep;
  for (PortEthernet* c : carriers) {
    bool used = false;
    for (int i = 0; i < Retranslators.Count(); i++) used = used || Retranslators.At(i)->Carrier() == c;
    if (used) {
      keep.push_back(c);
      continue;
    }
    c->Close();
    delete c;
  }
  carriers.swap(keep);
}
}  // namespace

void EthernetStage::Prepare() {
  delete DiscoverySocket;  // joins its threads before it goes
  DiscoverySocket = new UDPSocket();
}

void EthernetStage::Retire() {
  delete DiscoverySocket;
  DiscoverySocket = nullptr;
  RetireOldCarriers();
}

void EthernetStage::Run(DeviceScan& scan) {
  RetireOldCarriers();
  if (!DiscoverySocket) DiscoverySocket = new UDPSocket();
  SetUDPAnswerCount(0);
  DiscoverySocket->StartDiscovery(&SetUDPAnswerCount);
  Clock::SleepMs(PauseMs);
  if (UDPAnswerCount.load() > 0) {
    // Answers that came after the count was told are taken too.
    AddressList answers = DiscoverySocket->CopyAddresses();
    for (int j = 0; j < answers.GetCount(); j++) {
      AddressRecord record = answers.GetRecord(j);
      if (record.router) {
        PortEthernet* carrier = new PortEthernet(&record, scan.NextSlot(), record.GetText());
        carrier->AddRef();
        carriers.push_back(carrier);
        Retranslators.Add(new RetranslatorCAN(carrier));
        continue;
      }
      if (scan.Full()) continue;  // no room: the drive is not placed (gateways still are)
      PortEthernet* port = new PortEthernet(&record, scan.NextSlot(), record.GetText());
      if (!scan.PlaceNew(port)) {
        delete port;
        continue;
      }
      scan.Keep();
    }
  }
  delete DiscoverySocket;
  DiscoverySocket = nullptr;
}
