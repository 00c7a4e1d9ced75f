#include "remote/RemoteCAN.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Clock.h"
#include "core/CANAddress.h"
#include "transport/can/CANReply.h"
#include "vexo.h"

RemoteCAN::RemoteCAN(int index, VexoTransServer::Channel_ptr channel)
    : index_(index), channel_(VexoTransServer::Channel::_duplicate(channel)) {
  thread_.Start([this] { RemoteCANReadThread(this); }, Thread::Normal);
}

RemoteCAN::~RemoteCAN() { Retire(); }

void RemoteCAN::RequestStop() {
  {
    std::lock_guard<std::mutex> g(waitMutex_);
    stop_ = true;
  }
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
    // An answer may be on its way: cut the receive thread's pause short.
    replyDueUntilUs_ = Clock::NowMicros() + ReplyWindowUs;
    waitCv_.notify_all();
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
  int n = int(in.length());
  if (n > room) n = room;
  for (int i = 0; i < n; i++) {
    const VexoTransServer::CANMessage& m = in[CORBA::ULong(i)];
    int len = m.length > 8 ? 8 : m.length;
    out[i].id = uint32_t(m.id);
    out[i].len = uint8_t(len);
    memcpy(out[i].data, m.data, size_t(len));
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
  if (ReplyDue()) return;
  std::unique_lock<std::mutex> g(waitMutex_);
  // Woken early by a send (a reply is due) or by Retire.
  waitCv_.wait_for(g, std::chrono::milliseconds(1), [this] { return stop_.load() || ReplyDue(); });
}

void RemoteCANReadThread(RemoteCAN* self) {
  // Lives as long as the thread: 16 KiB of records.
  std::vector<CANPacket> frames(RemoteCAN::ReadRoom);
  while (!self->stop_) {
    if (!self->active_) {
      self->Pause(RemoteCAN::InactiveCheckMs);
      continue;
    }
    int n = RemoteCAN::ReadRoom;
    const int64_t due = self->replyDueUntilUs_.load();
    if (self->Read(frames.data(), &n) != 0) {
      // The server is gone or hung: try again later, not at once.
      self->failedReads_++;
      self->Pause(RemoteCAN::FailedReadPauseMs);
      continue;
    }
    for (int i = 0; i < n && !self->stop_; i++) RemoteCAN::ReceiveFrame(self, frames[size_t(i)]);
    // A frame came: the awaited answer is here (unless a newer send has
    // opened a new window meanwhile).
    int64_t expected = due;
    if (n > 0 && due != 0) self->replyDueUntilUs_.compare_exchange_strong(expected, 0);
    if (n <= 1) self->IdlePause();
  }
}
