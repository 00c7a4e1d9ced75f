/*
 * Sends the fixed report request and reads the slave's answer.
 */
#include "ethercat/ReadHandler.h"

#include "ethercat/VoEMessage.h"

void ReadHandler::Transact() {
  writer.SetData(VoEMessage::StreamReadRequest, VoEMessage::Size);
  Exchange();
}
