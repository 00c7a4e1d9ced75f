#include "core/HandedReplies.h"

namespace {
// A plain pointer: a thread-local with a destructor would keep the library
// from being unloaded.
thread_local HandedReplies* tBound = nullptr;
}  // namespace

bool HandedReplies::Push(RequestRegistry::MatchedReply&& m) {
  std::lock_guard<std::mutex> g(mutex_);
  if (closed_) return false;
  if (entries_.empty()) wakeDue_ = true;
  entries_.push_back(std::move(m));
  count_ = entries_.size();
  return true;
}

void HandedReplies::Wake() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!wakeDue_) return;
    wakeDue_ = false;
  }
  if (wake_) wake_();
}

bool HandedReplies::Take(std::vector<RequestRegistry::MatchedReply>* out) {
  out->clear();
  std::lock_guard<std::mutex> g(mutex_);
  if (entries_.empty()) return false;
  out->swap(entries_);
  count_ = 0;
  return true;
}

void HandedReplies::Close(std::vector<RequestRegistry::MatchedReply>* out) {
  out->clear();
  std::lock_guard<std::mutex> g(mutex_);
  closed_ = true;
  out->swap(entries_);
  count_ = 0;
}

bool HandedReplies::Full() { return count_.load() >= Max; }

bool HandedReplies::Empty() { return count_.load() == 0; }

void HandedReplies::BindToThisThread() { tBound = this; }
void HandedReplies::UnbindThisThread() { tBound = nullptr; }
HandedReplies* HandedReplies::OfThisThread() { return tBound; }

int HandedReplies::HeldCount(const Requests::Request* r) {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  for (const RequestRegistry::MatchedReply& m : entries_)
    for (int i = 0; i < m.batch.Count(); i++) n += m.batch.At(i) == r;
  return n;
}
