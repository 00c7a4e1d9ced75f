/*
 * Runs one mailbox exchange and judges the slave's acknowledgement.
 */
#include "ethercat/FileTransferHandler.h"

#include "ethercat/EtherCATFrame.h"
#include "ethercat/VoEMessage.h"

void FileTransferHandler::Transact() {
  ok = 0;
  if (!Exchange()) return;
  const uint8_t* a = reader.Copy();
  // The checksum sits at bytes 16-19, so any shorter answer leaves ok at 0.
  if (!a || reader.CopyLength() < 20) return;
  ok = a[12] == VoEMessage::FirmwareAck && a[13] == 0 && ReadDword(a, 16) == expected;
}
