/*
 * For each EtherCAT master, counts its slaves and makes one port and device per slave, restarting
 * the master's mailbox thread only when slaves were counted.
 */
#include "discovery/EtherCATStage.h"

#include <cstdio>

#include "discovery/DeviceScan.h"
#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/EtherCATDispatchers.h"
#include "ethercat/PortEtherCAT.h"
#include "ethercat/SlaveEnumerator.h"

void EtherCATStage::Run(DeviceScan& scan) {
  for (DispatcherEtherCAT* d : EtherCATDispatchers) {
    // The mailbox thread stops before the ports it polls go.
    d->StopThread();
    d->ReleaseSlaves();
    SlaveEnumerator counter(d);
    counter.Run();
    const int n = counter.count;
    for (int k = 1; k <= n && !scan.Full(); k++) {
      try {
        // Stations run from 1 to the count; a port whose construction throws skips that slave
        // without taking a slot.
        PortEtherCAT* port = new PortEtherCAT(d, uint16_t(k));
        port->AddRef();  // the slave list's reference
        d->AddSlave(port);
        if (scan.PlaceNew(port)) scan.Keep();
      } catch (...) {
        printf("Slave was not initailized properly\n");
      }
    }
    if (n > 0)
      d->StartThread();
    else
      d->StopThread();
  }
}
