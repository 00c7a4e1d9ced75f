// Discovery answer datagrams as the receive thread takes them: the decoder's
// state carries over from one datagram to the next, an answer is recorded
// into an address list, and copies of the list stay consistent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/ethernet/AddressList.h"
#include "transport/ethernet/AddressRecord.h"
#include "transport/ethernet/TransparentCodec.h"
#include "transport/ethernet/UDPSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TransparentCodec codec;
  static AddressList* list = new AddressList();
  if (list->GetCount() >= AddressList::Capacity) list->CloseAll();
  // An exact-size copy: a read past the datagram is caught.
  std::vector<uint8_t> datagram(data, data + size);
  AddressRecord r;
  if (!UDPSocket::DecodeAnswer(codec, datagram.data(), int(size), &r)) return 0;
  if (r.router != (r.type == 2)) __builtin_trap();
  list->Add(r);
  AddressList copy(*list);
  for (int i = 0; i < copy.GetCount(); i++)
    if (copy.GetRecord(i).GetSocket() != copy.SocketAt(i)) __builtin_trap();
  return 0;
}
