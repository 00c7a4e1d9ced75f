#pragma once
#include <mutex>
#include <vector>

#include "core/RequestHandler.h"

namespace Requests {
class Request;
}

// Collects the node numbers that answer the CAN probe (a read of drive
// parameter 53, whose value is the node's number).
//
// Threads and locks: OnData runs on the receive thread of whichever channel
// decoded the answer (a delivery, outside the request registry's lock) and
// takes mutex_; the scan thread resets and takes the numbers under mutex_
// alone. Only node numbers 1 to 127 are kept, each once, so its room holds
// every node a bus can have.
class CANEnumerator : public Requests::RequestHandler {
 public:
  static constexpr int Capacity = 128;
  static constexpr int ProbeAddress = 53;

  CANEnumerator();
  ~CANEnumerator() override;

  void OnData(int slot, int address, double value, const unsigned char* raw, int rawLength) override;
  // Puts the numbers collected so far in ascending order and gives them, in
  // one step: an answer arriving meanwhile is either among them, in its
  // place, or waits for the next look.
  std::vector<int> Sort();
  // Forgets the numbers collected (before the next channel).
  void Reset();
  // The numbers collected, in their present order.
  std::vector<int> Ids();
  int Count();

  // Registration for value replies of address 53 from any link and slot.
  void Register();
  void Unregister();

 private:
  std::mutex mutex_;
  int ids_[Capacity];
  int count_ = 0;
  Requests::Request* registration_ = nullptr;
};
