/*
 * Queues matched replies that a reading host thread hands to its link's receive thread. Push adds
 * an entry under the mutex and arms a wake-up only when the queue was empty. Wake calls the
 * wake-up once per armed push. Deliver and End swap the whole list out, so delivery runs with the
 * mutex let go. The thread-local binding lets a receive thread find its own queue.
 */
#include "core/HandedReplies.h"

namespace {
// A plain pointer: a thread-local with a destructor would keep the library
// from being unloaded.
thread_local HandedReplies* tBound = nullptr;
}  // namespace

bool HandedReplies::Push(RequestRegistry::MatchedReply&& m) {
  std::lock_guard<std::mutex> g(mutex_);
  if (closed_) return false;
  // Only a push into an empty queue arms the wake-up: the receive thread takes everything at once,
  // so a second and third push ride on the first wake.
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

void HandedReplies::Deliver(const std::function<bool()>& enter, const std::function<void()>& leave) {
  std::vector<RequestRegistry::MatchedReply> list;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (entries_.empty()) return;
    list.swap(entries_);
    count_ = 0;
  }
  PendingRequests.DeliverMatched(list, enter, leave);
}

void HandedReplies::End() {
  std::vector<RequestRegistry::MatchedReply> left;
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    left.swap(entries_);
    count_ = 0;
  }
  // enter always answers false, so the leftover holds are given back and no handler runs for them.
  PendingRequests.DeliverMatched(left, [] { return false; }, nullptr);
  UnbindThisThread();
}

bool HandedReplies::Full() { return count_.load() >= Max; }

bool HandedReplies::Empty() { return count_.load() == 0; }

void HandedReplies::BindToThisThread() { tBound = this; }
void HandedReplies::UnbindThisThread() { tBound = nullptr; }
HandedReplies* HandedReplies::OfThisThread() { return tBound; }

int HandedReplies::HeldCount(const Requests::Request* r) {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  // Counts across every batch: a request held in two queued replies counts 2.
  for (const RequestRegistry::MatchedReply& m : entries_)
    for (int i = 0; i < m.batch.Count(); i++) n += m.batch.At(i) == r;
  return n;
}
