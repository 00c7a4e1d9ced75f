#pragma once
#include <cstdint>

#include "core/Datagram.h"
#include "core/Port.h"
#include "ethercat/WriteData.h"

class DispatcherEtherCAT;

// The link to one drive on an EtherCAT segment, addressed by its configured
// station address (position + 1). The constructor brings the slave to PREOP
// and throws the text "Slave error" when it cannot. Drive commands become
// VoE messages queued for the master's mailbox thread; they never wait.
//
// Threads: constructed on the scan's thread while the master's mailbox
// thread is stopped. Drive-command operations run on host threads and only
// push onto the master's queue (under the master's lock). open is atomic:
// host threads write it, the mailbox thread reads it. OnDeviceReply runs on
// the mailbox thread and takes the request registry's lock. UploadFirmware
// runs on the host's thread, taking the master's turn per exchange.
class PortEtherCAT : public Port {
 public:
  // Bounds of the bring-up's AL status polls: a slave that never gets to
  // INIT or PREOP fails its bring-up, as a refused PREOP does.
  static constexpr int StatePollMs = 2000;

  PortEtherCAT(DispatcherEtherCAT* master, uint16_t station);

  int Open() override;
  int Close() override;
  int Write(const char* data, int len) override;
  int BuildCommand(uint8_t* out, int cmd, int address, int value, bool is32) override;
  int SendCommand(int cmd) override;
  int WriteShort(int address, int value, bool noSave) override;
  int WriteLong(int address, int value, bool noSave) override;
  int SendCommandEx(int cmd, int address, int value) override;
  VDispatcherCAN* GetCANDispatcher() override { return nullptr; }
  void GetName(char* out) override;
  void RaisePriority() override {}
  void LowerPriority() override {}
  int UploadFirmware(const char* path) override;

  void OnDeviceReply(const Datagram& d);
  int BuildVoECommand(WriteData& out, int cmd, int address, int value, bool is32) const;

  DispatcherEtherCAT* master;
  uint16_t station;

 private:
  void BringUp();
  int Queue(int cmd, int address, int value, bool is32);
};
