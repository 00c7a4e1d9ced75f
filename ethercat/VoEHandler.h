#pragma once
#include <cstdint>

#include "ethercat/GenericReader.h"
#include "ethercat/GenericWriter.h"
#include "ethercat/WriteData.h"

class DispatcherEtherCAT;

// One mailbox exchange with a slave: write the loaded message into SM0
// (0x1000), poll SM1's status (byte 5 of the 8 bytes at 0x0808) until the
// slave has answered, read SM1 (0x1400).
//
// Threads: used by one thread at a time (the master's mailbox thread for the
// master's own handlers, the host's thread for a firmware upload); Transact
// holds the master's turn for the whole exchange.
class VoEHandler {
 public:
  // The status poll gives up after this long, as a failed status read does.
  static constexpr int StatusPollMs = 1000;

  explicit VoEHandler(DispatcherEtherCAT* master);
  virtual ~VoEHandler();
  virtual void Transact();
  void SetStation(uint16_t station);
  void SetMessage(const WriteData& record);
  // The latest Transact read the slave's mailbox (the copy is this exchange's).
  bool ReadMailbox() const { return statusRead_ && !reader.error; }

  GenericReader reader;
  GenericWriter writer;
  GenericReader status;

 protected:
  // Write, poll, read; true when the mailbox was read.
  bool Exchange();

 private:
  bool statusRead_ = false;
};
