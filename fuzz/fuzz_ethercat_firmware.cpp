// A firmware upload whose mailbox answers (acknowledgements, verify answers,
// status bytes) come from the fuzzer: the upload ends with 0 or -703 and
// reads nothing outside what the slave returned.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/MessageLog.h"
#include "ethercat/DispatcherEtherCAT.h"
#include "ethercat/PortEtherCAT.h"

namespace {
const uint8_t* input;
size_t inputSize;
size_t inputAt;

// The next n bytes of input (zeros past its end).
void Take(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = inputAt < inputSize ? input[inputAt++] : 0;
}

DispatcherEtherCAT* master;
bool preopAsked;

void Answer(const uint8_t* frame, int length) {
  std::vector<uint8_t> f(frame, frame + length);
  size_t n = size_t(f[22] | (f[23] & 1) << 8);
  uint16_t ado = uint16_t(f[20] | f[21] << 8);
  if (f[16] == 4) {
    if (ado == 0x1400) Take(&f[26], n);
    if (ado == 0x0808) f[26 + 5] = 8;
    if (ado == 0x0130) f[26] = preopAsked ? 2 : 1;
  }
  if (f[16] == 5 && ado == 0x0120) preopAsked = f[26] == 2;
  f[26 + n] = 1;
  f[6] = 0xFE;
  // Now and then a copy cut short comes first (the walk must not read past
  // it); the whole answer follows, so no transaction waits out its bound.
  if (inputAt < inputSize && input[inputAt] == 0xEE) {
    std::vector<uint8_t> cut(f.begin(), f.begin() + 20);
    master->OnCapturedFrame(cut.data(), cut.size());
  }
  master->OnCapturedFrame(f.data(), f.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  static PortEtherCAT* port;
  if (!master) {
    master = new DispatcherEtherCAT("");
    master->SetFrameSink(&Answer);
    char name[] = "/tmp/vexo-fuzz-fw-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) __builtin_trap();
    for (int i = 0; i < 130; i++) fputc(i, f);
    fclose(f);
    port = new PortEtherCAT(master, 1);  // answers before any input: INIT, then PREOP
  }
  input = data;
  inputSize = size;
  inputAt = 0;
  int r = port->UploadFirmware(path.c_str());
  if (r != 0 && r != -703) __builtin_trap();
  char line[MessageLog::MaxLine];
  while (DllMessages.Size() > 0) DllMessages.Pop(line);
  return 0;
}
