#pragma once
#include <string>
#include <vector>

class DispatcherEtherCAT;

// One master per capture adapter listed at the last InitParser, in the
// capture library's order.
//
// Threads: changed by InitParser and read by the scan while no other export
// runs; no lock.
extern std::vector<DispatcherEtherCAT*>& EtherCATDispatchers;

// InitParser's step: the masters of an earlier set-up are retired (threads
// stopped and joined, handles closed, their slaves' ports released and the
// masters freed) — nothing can reach them any more — then one new master is
// made per listed adapter. Call after the devices are retired.
void SetUpEtherCATMasters();

// Adapters the capture library lists, without its pseudo-devices (any,
// nflog, nfqueue, dbus-*, bluetooth*, usbmon*).
std::vector<std::string> ListCaptureAdapters();
