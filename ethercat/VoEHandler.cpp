/*
 * Runs the write, poll and read mailbox cycle over three register transactions. All three start at
 * station 1, and SetStation retargets them. Exchange always writes first, then polls the SM1
 * status until its byte 5 is non-zero or the bound passes, and only then reads the mailbox.
 */
#include "ethercat/VoEHandler.h"

#include <cstdio>

#include "ethercat/DispatcherEtherCAT.h"
#include "platform/Clock.h"

VoEHandler::VoEHandler(DispatcherEtherCAT* m)
    : reader(m, 1, 0x1400, 128), writer(m, 1, 0x1000, nullptr, 0), status(m, 1, 0x0808, 8) {}

VoEHandler::~VoEHandler() = default;

// Only the ADP changes, so payloads and register addresses stay as they were built.
void VoEHandler::SetStation(uint16_t station) {
  reader.datagram.adp = station;
  writer.datagram.adp = station;
  status.datagram.adp = station;
}

void VoEHandler::SetMessage(const WriteData& record) {
  writer.SetData(record.message, record.length);
  SetStation(record.station);
}

bool VoEHandler::Exchange() {
  DispatcherEtherCAT::TurnGuard turn(*writer.master);
  // Cleared first so that ReadMailbox stays false when this exchange ends before its read.
  statusRead_ = false;
  reader.error = 0;
  writer.Run();
  const int64_t deadline = Clock::NowMs() + StatusPollMs;
  for (;;) {
    status.Run();
    // status.error is checked as well, because a failed read keeps the older copy, whose length
    // would still pass.
    if (status.error || status.CopyLength() < 8) {
      printf("VoEHandler: cannot read mailbox status\n");
      return false;
    }
    const uint8_t* s = status.Copy();
    // One call: the line stays whole beside the host's own output.
    char line[64];
    int n = snprintf(line, sizeof line, "SM status: \n%x %x %x %x %x %x %x %x \n", s[0], s[1], s[2], s[3], s[4], s[5],
                     s[6], s[7]);
    if (n > 0) fwrite(line, 1, size_t(n), stdout);
    if (s[5] != 0) break;
    // A slave that never fills its mailbox ends the exchange as a failed
    // status read does.
    if (Clock::NowMs() > deadline) {
      printf("VoEHandler: cannot read mailbox status\n");
      return false;
    }
  }
  statusRead_ = true;
  reader.Run();
  return !reader.error;
}

void VoEHandler::Transact() { Exchange(); }
