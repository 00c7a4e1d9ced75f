// PortEtherCAT::UploadFirmware: the firmware file in blocks of up to 28
// words, each acknowledged with the running checksum, then read back block
// by block, then the start message.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/MessageLog.h"
#include "ethercat/EtherCATFrame.h"
#include "ethercat/FileTransferChecker.h"
#include "ethercat/FileTransferHandler.h"
#include "ethercat/PortEtherCAT.h"
#include "ethercat/VoEMessage.h"
#include "vexo.h"

namespace {
constexpr int kBlockWords = 28;

// Reads up to 28 whole words; n words read, last when fewer than 28 (the end
// of the file; a trailing 1 to 3 bytes belong to no block).
int ReadBlock(FILE* f, uint32_t* words, bool* last) {
  uint8_t bytes[kBlockWords * 4];
  size_t got = fread(bytes, 1, sizeof bytes, f);
  int n = int(got / 4);
  for (int i = 0; i < n; i++) words[i] = ReadDword(bytes, uint16_t(4 * i));
  *last = n < kBlockWords;
  return n;
}

// The position as a share of the size, in 64 bits: no overflow for large
// files.
void PushProgress(const char* what, FILE* f, long size) {
  long position = ftell(f);
  long long percent = size > 0 ? (long long)position * 100 / size : 100;
  DllMessages.Push(std::string(what) + " " + std::to_string(percent) + "%");
}

void FillBlock(uint8_t* m, uint16_t station, const uint32_t* words, int n, bool last) {
  memset(m, 0, VoEMessage::Size);
  VoEMessage::WriteHeader(m, uint16_t(16 + 4 * n), station, VoEMessage::FirmwareBlock);
  m[13] = 0;
  m[14] = uint8_t(n);
  m[15] = last ? 1 : 0;
  for (int i = 0; i < n; i++) {
    m[16 + 4 * i] = uint8_t(words[i]);
    m[17 + 4 * i] = uint8_t(words[i] >> 8);
    m[18 + 4 * i] = uint8_t(words[i] >> 16);
    m[19 + 4 * i] = uint8_t(words[i] >> 24);
  }
}
}  // namespace

int PortEtherCAT::UploadFirmware(const char* path) {
  FileTransferHandler handler(master);
  FileTransferChecker checker(master);
  handler.SetStation(station);
  checker.SetStation(station);
  if (!path) return VEXO_ERR_TRANSPORT;
  FILE* f = fopen(path, "rb");
  if (!f) return VEXO_ERR_TRANSPORT;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  // A file without one whole word is no firmware: nothing is sent, so the
  // drive is never told to start an empty image.
  if (size < 4 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return VEXO_ERR_TRANSPORT;
  }
  DllMessages.Push("Uploading");
  uint8_t m[VoEMessage::Size];
  uint32_t words[kBlockWords];
  uint32_t checksum = 0;
  for (bool last = false; !last;) {
    int n = ReadBlock(f, words, &last);
    FillBlock(m, station, words, n, last);
    for (int i = 0; i < n; i++) checksum ^= words[i];
    handler.expected = checksum;
    handler.writer.SetData(m, sizeof m);
    handler.Transact();
    if (!handler.ok) {
      // The slave is told the transfer ends here.
      m[15] = 1;
      handler.writer.SetData(m, sizeof m);
      handler.Transact();
      fclose(f);
      return VEXO_ERR_TRANSPORT;
    }
    PushProgress("Uploading", f, size);
  }
  fseek(f, 0, SEEK_SET);
  DllMessages.Push("Verifying");
  for (bool last = false; !last;) {
    int n = ReadBlock(f, words, &last);
    checker.SetData(words, n, last);
    checker.Verify();
    if (checker.error) {
      fclose(f);
      return VEXO_ERR_TRANSPORT;
    }
    PushProgress("Verifying", f, size);
  }
  fclose(f);
  DllMessages.Push("Starting");
  memset(m, 0, sizeof m);
  VoEMessage::WriteHeader(m, 16, station, VoEMessage::FirmwareStart);
  handler.writer.SetData(m, sizeof m);
  handler.Transact();
  return 0;
}
