// Read replies from a transport server: arbitrary bytes as the body of a
// Read reply (first byte: the byte order) are unmarshalled into a message
// list by the generated stubs, copied into the receive thread's records and
// put through its reply steps. At most the offered records are filled, at
// most 8 data bytes each; a reply reaches a waiting handler only for
// functions 13 and 14.
#include <omniORB4/CORBA.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/RequestHandler.h"
#include "core/RequestRegistry.h"
#include "remote/RemoteCAN.h"
#include "fuzz/CatchAllSink.h"
#include "fuzz/FuzzChannel.h"

namespace {
constexpr int kRoom = 16;  // fewer than a long list holds: the cut is exercised
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzChannel channel;
  static CatchAllSink& sink = CatchAllSink::Registered();
  if (size < 1) return 0;
  // The stream reads from an aligned copy, as from a reply buffer.
  std::vector<uint64_t> aligned((size - 1) / 8 + 1);
  memcpy(aligned.data(), data + 1, size - 1);
  cdrMemoryStream in(aligned.data(), size - 1);
  in.setByteSwapFlag((data[0] & 1) != 0);
  VexoTransServer::CANMessageList list;
  try {
    list <<= in;
  } catch (const CORBA::SystemException&) {
    return 0;  // the ORB refuses a list that does not fit the reply
  }
  CANPacket records[kRoom + 1];
  memset(records, 0xA5, sizeof records);
  int n = RemoteCAN::CopyMessages(list, records, kRoom);
  // Every message that fits a CAN frame is copied, in order, up to the room;
  // longer ones are skipped.
  int frames = 0;
  for (CORBA::ULong i = 0; i < list.length(); i++) {
    const VexoTransServer::CANMessage& m = list[i];
    if (m.length > 8) continue;
    if (frames < kRoom && (records[frames].id != uint32_t(m.id) || records[frames].len != m.length ||
                           memcmp(records[frames].data, m.data, m.length) != 0))
      abort();
    frames++;
  }
  if (n != (frames < kRoom ? frames : kRoom)) abort();
  if (records[kRoom].len != 0xA5) abort();  // nothing beyond the room
  for (int i = 0; i < n; i++) {
    if (records[i].len > 8) abort();
    int function = (records[i].id >> 6) & 0x1F;
    int before = sink.taken;
    bool dispatched = RemoteCAN::ReceiveFrame(&channel, records[i]);
    // Only replies are dispatched, and only those whose length fits their
    // type; each dispatched one reaches the catch-all request once.
    bool reply = function == 13 || function == 14;
    if ((dispatched && !reply) || sink.taken != before + (dispatched ? 1 : 0)) abort();
  }
  return 0;
}
