#include "platform/Thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/SharedLibrary.h"

// The body's end, seen by the owner's JoinWithin; held by the owner and the
// trampoline, freed by whichever lets go last.
struct Thread::Shared {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  bool counted = true;  // false once abandoned
  int holders = 2;
  void Drop() {
    bool last;
    {
      std::lock_guard<std::mutex> g(m);
      last = --holders == 0;
    }
    if (last) delete this;
  }
};

namespace {
struct Registry {
  std::mutex lock;
  std::vector<pthread_t> orphans;
  std::atomic<int> alive{0};
};
// Never destroyed: threads may end while the process runs its exit handlers.
Registry& Threads() {
  static Registry* r = new Registry();
  return *r;
}

// Joins the orphans that have ended already; the others stay listed.
void ReapEndedOrphans() {
  Registry& r = Threads();
  std::lock_guard<std::mutex> g(r.lock);
  for (size_t i = 0; i < r.orphans.size();) {
    if (pthread_tryjoin_np(r.orphans[i], nullptr) == 0) {
      r.orphans[i] = r.orphans.back();
      r.orphans.pop_back();
    } else {
      i++;
    }
  }
}

}  // namespace

Thread::~Thread() { Join(); }

void* Thread::Trampoline(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  if (self->priority_ == AboveNormal) {
    // A lower niceness for this thread only; refused without privileges.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -2);
  }
  // Copies: the owner may go away while a body that closed it returns.
  std::function<void()> body = self->body_;
  Shared* shared = self->shared_;
  body();
  body = nullptr;  // what the body captured goes while this thread still counts
  bool counted;
  {
    std::lock_guard<std::mutex> g(shared->m);
    shared->ended = true;
    counted = shared->counted;
  }
  shared->cv.notify_all();
  shared->Drop();
  if (counted) Threads().alive--;
  return nullptr;
}

bool Thread::Start(std::function<void()> body, Priority priority) {
  if (started_) return false;
  ReapEndedOrphans();
  body_ = std::move(body);
  priority_ = priority;
  shared_ = new Shared();
  Threads().alive++;
  if (pthread_create(&handle_, nullptr, &Thread::Trampoline, this) != 0) {
    Threads().alive--;
    delete shared_;
    shared_ = nullptr;
    return false;
  }
  started_ = true;
  return true;
}

void Thread::Join() {
  if (!started_) return;
  started_ = false;
  if (pthread_equal(handle_, pthread_self())) {
    // Cannot wait for itself: joined later, by a Start, the unload, or at
    // the latest when the process ends (registered with the first orphan,
    // so it runs before whatever was built earlier is destroyed).
    static struct AtExit {
      ~AtExit() { Thread::JoinOrphans(); }
    } atExit;
    Registry& r = Threads();
    std::lock_guard<std::mutex> g(r.lock);
    r.orphans.push_back(handle_);
  } else {
    pthread_join(handle_, nullptr);
  }
  shared_->Drop();
  shared_ = nullptr;
}

bool Thread::JoinWithin(int timeoutMs) {
  if (!started_) return true;
  if (!IsCurrent()) {
    std::unique_lock<std::mutex> g(shared_->m);
    if (!shared_->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return shared_->ended; }))
      return false;
  }
  Join();
  return true;
}

void Thread::Abandon() {
  if (!started_) return;
  started_ = false;
  SharedLibrary::PinModuleOf(reinterpret_cast<const void*>(&Thread::Trampoline));
  pthread_detach(handle_);
  {
    std::lock_guard<std::mutex> g(shared_->m);
    if (!shared_->ended) {
      shared_->counted = false;  // counted no more: it never ends
      Threads().alive--;
    }
  }
  shared_->Drop();
  shared_ = nullptr;
}

void Thread::JoinOrphans() {
  std::vector<pthread_t> all;
  {
    Registry& r = Threads();
    std::lock_guard<std::mutex> g(r.lock);
    all.swap(r.orphans);
  }
  for (pthread_t t : all) pthread_join(t, nullptr);
}

int Thread::Alive() { return Threads().alive.load(); }

void Thread::Yield() { sched_yield(); }

bool Thread::IsCurrent() const { return started_ && pthread_equal(handle_, pthread_self()); }
