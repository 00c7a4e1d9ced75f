#include "core/DirectRead.h"

namespace {
// A plain pointer: a thread-local with a destructor would keep the library
// from being unloaded.
thread_local DirectRead* tCurrent = nullptr;
}  // namespace

DirectRead::DirectRead(Requests::Request* mine, HandedReplies* handOver)
    : mine_(mine), handOver_(handOver), outer_(tCurrent) {
  tCurrent = this;
}

DirectRead::~DirectRead() { tCurrent = outer_; }

DirectRead* DirectRead::Current() { return tCurrent; }

bool DirectRead::WaitRest(Requests::Request* r, int64_t deadlineMs) {
  int64_t left = deadlineMs - Clock::NowMs();
  return r->event.Wait(left > 0 ? int(left) : 0);
}
