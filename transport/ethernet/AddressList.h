#pragma once
#include <mutex>

#include "transport/ethernet/AddressRecord.h"

class SPSSocket;

// Up to 64 answering drives; every position owns a ready SPSSocket. A copy
// shares the 64 sockets and holds its own reference on each; the last list
// (or port) that lets go of a socket deletes it.
//
// Threads and locks: the discovery's receive thread adds records while the
// scan's thread counts, copies and empties the list. lock_ guards records
// and count, so a reader never sees a partly written record or a count ahead
// of its records. sockets never changes after construction.
class AddressList {
 public:
  static constexpr int Capacity = 64;

  AddressList();
  AddressList(const AddressList& other);
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList();

  int GetCount() const;
  // A copy of record i; of record 0 when i is out of range.
  AddressRecord GetRecord(int i) const;
  // false when full; true when added or when the address is already listed
  // (the first answer of an address wins).
  bool Add(const AddressRecord& record);
  // Closes every connected socket and empties the list.
  void CloseAll();

  SPSSocket* SocketAt(int i) const { return i >= 0 && i < Capacity ? sockets[i] : nullptr; }

 private:
  AddressRecord records[Capacity];
  int count = 0;
  SPSSocket* sockets[Capacity];
  mutable std::mutex lock_;
};
