#include "remote/RemoteCAN.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "core/CANAddress.h"
#include "core/DirectRead.h"
#include "core/RequestRegistry.h"
#include "transport/can/CANReply.h"
#include "vexo.h"

RemoteCAN::RemoteCAN(int index, VexoTransServer::Channel_ptr channel)
    : index_(index), channel_(VexoTransServer::Channel::_duplicate(channel)) {
  thread_.Start([this] { RemoteCANReadThread(this); }, Thread::Normal);
}

RemoteCAN::~RemoteCAN() { Retire(); }

namespace {
// Set while a host thread sends inside SendAndWaitReply with the polling
// taken over: its own send must not wake the receive thread. A plain bool:
// a thread-local with a destructor would keep the library loaded.
thread_local bool tSenderPolls = false;
}  // namespace

void RemoteCAN::RequestStop() {
  {
    std::lock_guard<std::mutex> g(waitMutex_);
    stop_ = true;
  }
  role_.Stop();
  waitCv_.notify_all();
}

void RemoteCAN::Retire() {
  RequestStop();
  thread_.Join();
  channel_ = VexoTransServer::Channel::_nil();
}

int RemoteCAN::Write(int id, const uint8_t* data, int len) {
  if (len < 0 || (len > 0 && !data) || stop_) return VEXO_ERR_NO_REPLY;
  if (len > 8) len = 8;
  VexoTransServer::CANMessage msg;
  memset(msg.data, 0, sizeof msg.data);
  msg.id = id;
  if (len > 0) memcpy(msg.data, data, size_t(len));
  msg.length = CORBA::Octet(len);
  try {
    if (CORBA::is_nil(channel_)) return VEXO_ERR_NO_REPLY;
    channel_->Write(msg);
    // An answer may be on its way: cut the receive thread's pause short
    // (unless the sender polls for it itself).
    if (!tSenderPolls) {
      replyDueUntilUs_ = Clock::NowMicros() + ReplyWindowUs;
      waitCv_.notify_all();
    }
    return 0;
  } catch (const CORBA::Exception&) {
    return VEXO_ERR_NO_REPLY;
  }
}

int RemoteCAN::Send(int node, const uint8_t* data, int len) {
  return Write((kCANFunctionCommand << 6) | (node & 7), data, len);
}

int RemoteCAN::SendRaw(int function, int node, const uint8_t* data, int len) {
  return Write((function << 6) | (node & 7), data, len);
}

int RemoteCAN::CopyMessages(const VexoTransServer::CANMessageList& in, CANPacket* out, int room) {
  int n = 0;
  for (CORBA::ULong i = 0; i < in.length() && n < room; i++) {
    const VexoTransServer::CANMessage& m = in[i];
    // More than a CAN frame carries: no node sent it, and its first eight
    // bytes must not pass for a reply.
    if (m.length > 8) continue;
    out[n].id = uint32_t(m.id);
    out[n].len = uint8_t(m.length);
    memcpy(out[n].data, m.data, size_t(m.length));
    n++;
  }
  return n;
}

int RemoteCAN::Read(CANPacket* out, int* count) {
  if (!out || !count || *count < 0) return VEXO_ERR_TRANSPORT;
  try {
    if (CORBA::is_nil(channel_)) return VEXO_ERR_TRANSPORT;
    VexoTransServer::CANMessageList_var msgseq = channel_->Read();
    *count = CopyMessages(msgseq.in(), out, *count);
    return 0;
  } catch (const CORBA::Exception&) {
    return VEXO_ERR_TRANSPORT;
  }
}

void RemoteCAN::GetName(char* out) { snprintf(out, 32, "VTS:%d", index_); }

void RemoteCAN::GetDescription(char* out) { snprintf(out, 32, "VTS"); }

int RemoteCAN::PollOnce() {
  int n = held_;
  held_ = 0;
  if (n == 0) {
    n = ReadRoom;
    if (Read(frames_.data(), &n) != 0) return -1;
  }
  if (!active_) {
    // Closed while the call was under way: its frames wait for the next
    // Open, as the server keeps what comes while the channel is closed.
    held_ = n;
    return 0;
  }
  for (int i = 0; i < n && !stop_; i++) ReceiveFrame(this, frames_[size_t(i)]);
  return n;
}

void RemoteCAN::DeliverHanded() {
  handed_.Deliver([this] { return !stop_.load(); }, nullptr);
}

bool RemoteCAN::SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) {
  if (stop_ || !active_ || !role_.TakeForHost()) return send() && r->event.Wait(timeoutMs);
  tSenderPolls = true;
  bool sent = send();
  tSenderPolls = false;
  const int64_t deadline = Clock::NowMs() + timeoutMs;
  const int64_t windowEndUs = Clock::NowMicros() + ReplyWindowUs;
  bool got = false;
  if (sent) {
    // Back to back, as the receive thread polls while a reply is due; each
    // poll is a blocking remote call. After the window the receive thread's
    // paced polling takes over.
    got = DirectRead::ReadUntilReply(r, &handed_, deadline, [&](int) {
      return !stop_ && active_ && Clock::NowMicros() < windowEndUs && PollOnce() >= 0;
    });
  }
  role_.GiveBack();
  // Replies for others were put aside, or the reply is still due: the
  // receive thread polls at once.
  if (!handed_.Empty() || (sent && !got)) {
    if (sent && !got) replyDueUntilUs_ = Clock::NowMicros() + ReplyWindowUs;
    waitCv_.notify_all();
  }
  if (!sent) return false;
  return got || DirectRead::WaitRest(r, deadline);
}

void RemoteCAN::Open() { active_ = true; }

void RemoteCAN::Close() { active_ = false; }

bool RemoteCAN::ReceiveFrame(VDispatcherCAN* channel, const CANPacket& frame) {
  // The plain identifier as the standard adapter word: the shared reply
  // steps decode function and source from it (the flags are not looked at).
  CANPacket f = frame;
  f.id = (frame.id & 0x7FFu) << 21;
  f.flags = 0;
  return ReceiveCANFrame(channel, f);
}

bool RemoteCAN::Pause(int ms) {
  // A plain sleep on a condition: no spinning while idle.
  std::unique_lock<std::mutex> g(waitMutex_);
  waitCv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  return !stop_;
}

bool RemoteCAN::ReplyDue() const { return Clock::NowMicros() < replyDueUntilUs_.load(); }

void RemoteCAN::IdlePause() {
  if (ReplyDue() || !handed_.Empty()) return;
  std::unique_lock<std::mutex> g(waitMutex_);
  // Woken early by a send (a reply is due), by replies a host thread put
  // aside, or by Retire.
  waitCv_.wait_for(g, std::chrono::milliseconds(1),
                   [this] { return stop_.load() || ReplyDue() || !handed_.Empty(); });
}

void RemoteCANReadThread(RemoteCAN* self) {
  self->handed_.BindToThisThread();
  while (!self->stop_) {
    if (!self->active_) {
      self->Pause(RemoteCAN::InactiveCheckMs);
      continue;
    }
    // A host thread polling for its reply has the channel meanwhile (for
    // at most its reply window and one call); what it hands over is
    // delivered while it polls, not after.
    ReadingRole::Turn turn;
    do {
      self->DeliverHanded();
      turn = self->role_.WaitTurn();
    } while (turn == ReadingRole::HandOver);
    if (turn != ReadingRole::Taken) break;
    // Handed over before the host gave the channel back: older than what
    // the next poll brings.
    self->DeliverHanded();
    const int64_t due = self->replyDueUntilUs_.load();
    const int n = self->PollOnce();
    self->role_.ReleaseReceiver();
    if (n < 0) {
      // The server is gone or hung: try again later, not at once.
      self->failedReads_++;
      self->Pause(RemoteCAN::FailedReadPauseMs);
      continue;
    }
    // A frame came: the awaited answer is here (unless a newer send has
    // opened a new window meanwhile).
    int64_t expected = due;
    if (n > 0 && due != 0) self->replyDueUntilUs_.compare_exchange_strong(expected, 0);
    if (n <= 1) self->IdlePause();
  }
  self->handed_.End();
}
