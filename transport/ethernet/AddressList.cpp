/*
 * Creates every position's socket up front and gives it to the record that Add later fills at that
 * position, so a socket follows its position, not its address. A copy takes one more reference on
 * each socket, and the destructor gives that reference back. Records and count are read and
 * changed under lock_.
 */
#include "transport/ethernet/AddressList.h"

#include "transport/ethernet/SPSSocket.h"

AddressList::AddressList() {
  for (int i = 0; i < Capacity; i++) {
    sockets[i] = new SPSSocket();
    sockets[i]->AddRef();
    records[i].socket = sockets[i];
  }
}

AddressList::AddressList(const AddressList& other) {
  std::lock_guard<std::mutex> g(other.lock_);
  count = other.count;
  for (int i = 0; i < Capacity; i++) {
    records[i].Assign(other.records[i]);
    sockets[i] = other.sockets[i];
    sockets[i]->AddRef();
  }
}

AddressList::~AddressList() {
  for (int i = 0; i < Capacity; i++) {
    if (sockets[i]->Release()) delete sockets[i];
  }
}

int AddressList::GetCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return count;
}

AddressRecord AddressList::GetRecord(int i) const {
  std::lock_guard<std::mutex> g(lock_);
  if (i < 0 || i >= count) i = 0;
  return records[i];
}

bool AddressList::Add(const AddressRecord& record) {
  std::lock_guard<std::mutex> g(lock_);
  if (count >= Capacity) return false;
  for (int i = 0; i < count; i++)
    if (records[i].ip == record.ip) return true;
  records[count].Assign(record);
  // This is set after Assign because Assign copies the incoming record's socket.
  records[count].socket = sockets[count];
  count++;
  return true;
}

void AddressList::CloseAll() {
  // Sockets are closed outside lock_, and the stale records stay in place, hidden by the count of
  // zero.
  for (int i = 0; i < Capacity; i++)
    if (sockets[i]->IsConnected()) sockets[i]->Close();
  std::lock_guard<std::mutex> g(lock_);
  count = 0;
}
