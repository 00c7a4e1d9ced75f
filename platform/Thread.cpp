#include "platform/Thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

Thread::~Thread() { Join(); }

void* Thread::Trampoline(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  if (self->priority_ == AboveNormal) {
    // A lower niceness for this thread only; refused without privileges.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -2);
  }
  // A copy: the owner may go away while a body that closed it returns.
  std::function<void()> body = self->body_;
  body();
  return nullptr;
}

bool Thread::Start(std::function<void()> body, Priority priority) {
  if (started_) return false;
  body_ = std::move(body);
  priority_ = priority;
  if (pthread_create(&handle_, nullptr, &Thread::Trampoline, this) != 0) return false;
  started_ = true;
  return true;
}

void Thread::Join() {
  if (!started_) return;
  started_ = false;
  if (pthread_equal(handle_, pthread_self())) {
    pthread_detach(handle_);
    return;
  }
  pthread_join(handle_, nullptr);
}

void Thread::Yield() { sched_yield(); }

bool Thread::IsCurrent() const { return started_ && pthread_equal(handle_, pthread_self()); }
