/*
 * Asks the slave to return its stored copy of one firmware block, then compares the copy word by
 * word against the words loaded by SetData. Any failed exchange or short answer sets error; a
 * differing word also records its index in mismatch.
 */
#include "ethercat/FileTransferChecker.h"

#include <cstring>

#include "ethercat/EtherCATFrame.h"
#include "ethercat/VoEMessage.h"

void FileTransferChecker::SetData(const uint32_t* w, int n, bool isLast) {
  if (n < 0) n = 0;
  // Clamps n to 0..MaxWords so the copy never overruns words; for example, n = 40 keeps 28 words.
  if (n > MaxWords) n = MaxWords;
  memcpy(words, w, sizeof(uint32_t) * size_t(n));
  count = n;
  last = isLast ? 1 : 0;
}

void FileTransferChecker::Verify() {
  error = 0;
  uint8_t m[VoEMessage::Size] = {};
  VoEMessage::WriteHeader(m, 128, writer.datagram.adp, VoEMessage::FirmwareVerify);
  m[14] = uint8_t(count);
  m[15] = last;
  writer.SetData(m, sizeof m);
  if (!Exchange()) {
    error = 1;
    return;
  }
  const uint8_t* a = reader.Copy();
  // The words start at byte 16, so a full block of 28 words needs all 128 bytes.
  if (!a || reader.CopyLength() < 16 + 4 * count) {
    error = 1;
    return;
  }
  for (int i = 0; i < count; i++) {
    if (ReadDword(a, uint16_t(16 + 4 * i)) != words[i]) {
      error = 1;
      mismatch = i;
      return;
    }
  }
}
