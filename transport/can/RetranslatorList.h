#pragma once
#include <cstddef>
#include <vector>

class RetranslatorCAN;

// The gateways found by the scan, in the order they were added.
// No lock: only the scan and the library's load and unload change it.
class RetranslatorList {
 public:
  RetranslatorList() { Clear(); }
  // Only the list's storage goes; its gateways stay.
  ~RetranslatorList() = default;
  void Add(RetranslatorCAN* gateway) { items_.push_back(gateway); }
  // Deletes every gateway, then empties the list.
  void Clear();
  int Count() const { return int(items_.size()); }
  RetranslatorCAN* At(int i) const { return i >= 0 && i < Count() ? items_[size_t(i)] : nullptr; }

 private:
  std::vector<RetranslatorCAN*> items_;
};

extern RetranslatorList Retranslators;
