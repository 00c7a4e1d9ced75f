#pragma once
#include <cstdint>

class SPSSocket;

// One Ethernet drive or gateway as the discovery or AddDevice knows it.
// A plain record, copied by value; it does not own its socket.
class AddressRecord {
 public:
  static constexpr int TextSize = 17;

  AddressRecord();
  // From a discovery answer: text formatted from the packed address.
  AddressRecord(int type, uint32_t packedIp);
  // From a dotted text given by the host (at most 16 characters are kept):
  // the pieces between dots, runs of dots counting as one, are shifted in
  // one after another, unmasked: 10.0.0.300 packs to 10.0.1.44.
  AddressRecord(const char* dotted, SPSSocket* sock);

  // Copies every field, then formats text again from ip.
  void Assign(const AddressRecord& other);
  const char* GetText() const { return text; }
  SPSSocket* GetSocket() const { return socket; }

  // "%d.%d.%d.%d", first octet from the most significant byte.
  static void FormatIPv4(uint32_t ip, char* out /* TextSize bytes */);
  static uint32_t PackDotted(const char* dotted);

  uint8_t router = 0;
  char text[TextSize] = {};
  int type = 0;
  uint32_t ip = 0;
  SPSSocket* socket = nullptr;
};
