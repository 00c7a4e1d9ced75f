#include "ethercat/EtherCATDispatchers.h"

#include <pcap/pcap.h>

#include <cstring>

#include "ethercat/DispatcherEtherCAT.h"

// Never destroyed: its storage outlives every thread that could read it.
std::vector<DispatcherEtherCAT*>& EtherCATDispatchers = *new std::vector<DispatcherEtherCAT*>();

namespace {
bool PseudoDevice(const char* name) {
  static const char* const prefixes[] = {"nflog", "nfqueue", "dbus", "bluetooth", "usbmon"};
  if (!strcmp(name, "any")) return true;
  for (const char* p : prefixes)
    if (!strncmp(name, p, strlen(p))) return true;
  return false;
}

// When the library is unloaded (dlclose, or the end of the process), no
// thread of a master may go on running its code: every master still listed
// is retired first.
struct MastersAtUnload {
  ~MastersAtUnload() {
    for (DispatcherEtherCAT* d : EtherCATDispatchers) d->Retire();
  }
} mastersAtUnload;
}  // namespace

std::vector<std::string> ListCaptureAdapters() {
  std::vector<std::string> names;
  pcap_if_t* all = nullptr;
  char error[PCAP_ERRBUF_SIZE];
  if (pcap_findalldevs(&all, error) != 0) return names;
  for (pcap_if_t* a = all; a; a = a->next)
    if (a->name && !PseudoDevice(a->name)) names.push_back(a->name);
  pcap_freealldevs(all);
  return names;
}

void SetUpEtherCATMasters() {
  for (DispatcherEtherCAT* d : EtherCATDispatchers) delete d;  // retires first
  EtherCATDispatchers.clear();
  for (const std::string& name : ListCaptureAdapters()) EtherCATDispatchers.push_back(new DispatcherEtherCAT(name.c_str()));
}
