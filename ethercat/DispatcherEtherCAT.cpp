#include "ethercat/DispatcherEtherCAT.h"

#include <pcap/pcap.h>

#include <cstdio>

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Param.h"
#include "core/ParamTable.h"
#include "core/RequestRegistry.h"
#include "ethercat/EtherCATFrame.h"
#include "ethercat/PortEtherCAT.h"
#include "ethercat/ReadHandler.h"
#include "ethercat/RequestConsumer.h"
#include "ethercat/VoEMessage.h"
#include "ethercat/WriteHandler.h"
#include "platform/Clock.h"

namespace {
// An idle mailbox thread looks at its flags again this often even when
// nothing wakes it.
constexpr int kIdleWaitMs = 1000;

void EtherCATPacketHandler(u_char* user, const struct pcap_pkthdr* header, const u_char* bytes) {
  reinterpret_cast<DispatcherEtherCAT*>(user)->OnCapturedFrame(bytes, header->caplen);
}

pcap_t* OpenAdapter(const char* name) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_create(name, error);
  if (!p) return nullptr;
  // Immediate mode: a returning frame is delivered as soon as it arrives.
  // Non-blocking: the receive thread reads while frames flow and waits on
  // the handle's descriptor (and its own wake-up) otherwise.
  if (pcap_set_snaplen(p, 256) != 0 || pcap_set_promisc(p, 0) != 0 || pcap_set_timeout(p, 1) != 0 ||
      pcap_set_immediate_mode(p, 1) != 0 || pcap_activate(p) < 0 || pcap_setnonblock(p, 1, error) != 0) {
    pcap_close(p);
    return nullptr;
  }
  // Our own frames would wake the reader once more per datagram only to be
  // thrown away (they are still skipped where the direction cannot be set).
  pcap_setdirection(p, PCAP_D_IN);
  // Only EtherCAT frames reach the reader: a master is opened on every
  // adapter, and without the kernel's filter every other frame there (a
  // TCP drive's stream, the host's own traffic) would wake it to be thrown
  // away (ProcessFrame still checks the type where no filter can be set).
  bpf_program program;
  if (pcap_compile(p, &program, "ether proto 0x88a4", 1, PCAP_NETMASK_UNKNOWN) == 0) {
    pcap_setfilter(p, &program);
    pcap_freecode(&program);
  }
  return p;
}
}  // namespace

DispatcherEtherCAT::DispatcherEtherCAT(const char* adapterName)
    : writeHandler_(nullptr), readHandler_(nullptr), adapterName_(adapterName ? adapterName : "") {
  writeHandler_ = new WriteHandler(this);
  readHandler_ = new ReadHandler(this);
  if (!adapterName_.empty()) handle_ = OpenAdapter(adapterName_.c_str());
  if (pcap_t* p = handle_.load()) {
    int fd = pcap_get_selectable_fd(p);
    waitsAttached_ = fd >= 0 && waits_.Attach(fd);
    receiveThread_.Start([this] { ReceiveLoop(); });
  }
}

DispatcherEtherCAT::~DispatcherEtherCAT() {
  Retire();
  ReleaseSlaves();
  delete writeHandler_;
  delete readHandler_;
}

// The receive thread reads what nobody waits for: a transaction's sender
// reads its own answer (WaitAnswer) while the receive thread's wait does not
// watch the capture. The handle stays non-blocking; one thread at a time
// calls into it (the reading role).
void DispatcherEtherCAT::ReceiveLoop() {
  pcap_t* p = handle_.load();
  if (!p) return;
  u_char* self = reinterpret_cast<u_char*>(this);
  while (!stopReceive_.load()) {
    if (!role_.TakeForReceiver()) break;
    int n = pcap_dispatch(p, -1, &EtherCATPacketHandler, self);
    role_.ReleaseReceiver();
    if (n < 0) return;  // the adapter went away
    if (n > 0) continue;
    if (!waitsAttached_) {
      // No descriptor to wait on: look again after a pause.
      Clock::SleepMs(1);
      continue;
    }
    waits_.Wait(kIdleWaitMs);
  }
}

bool DispatcherEtherCAT::WaitAnswer(Event& event, int waitMs) {
  pcap_t* p = handle_.load();
  if (!p || !waitsAttached_ || !role_.TakeForHost()) return event.Wait(waitMs);
  waits_.Suspend();
  u_char* self = reinterpret_cast<u_char*>(this);
  const int64_t deadline = Clock::NowMs() + waitMs;
  const int64_t spinUntil = Clock::NowMicros() + AnswerSpinMicros;
  bool answered = false;
  for (;;) {
    if (event.Wait(0)) {
      answered = true;
      break;
    }
    int64_t left = deadline - Clock::NowMs();
    if (left <= 0 || stopReceive_.load()) break;
    if (Clock::NowMicros() < spinUntil) {
      if (pcap_dispatch(p, -1, &EtherCATPacketHandler, self) < 0) break;
      Thread::Yield();
      continue;
    }
    ReceiverWait::Result w = waits_.WaitDirect(int(left));
    if (w == ReceiverWait::TimedOut) continue;
    if (w != ReceiverWait::Readable) break;
    if (pcap_dispatch(p, -1, &EtherCATPacketHandler, self) < 0) break;
  }
  waits_.Resume();
  role_.GiveBack();
  return answered || event.Wait(0);
}

void DispatcherEtherCAT::Retire() {
  StopThread();
  pcap_t* p = handle_.load();
  if (!p) return;
  // A transaction reading its answer on its own thread ends first: the
  // handle is closed under nobody.
  TurnGuard turn(*this);
  stopReceive_.store(true);
  role_.Stop();
  waits_.Wake();
  receiveThread_.Join();
  handle_.store(nullptr);
  waits_.Release();
  waitsAttached_ = false;
  pcap_close(p);
}

void DispatcherEtherCAT::SendDatagram(EtherCATDatagram& d) {
  uint8_t index = DatagramIndex.fetch_add(1);
  uint8_t frame[EtherCATFrame::BufferSize];
  int length;
  {
    // The answer's callback may rewrite d on the receive thread: the frame
    // is built under the lock that callback runs under, so the two are
    // ordered (the wire itself orders nothing a checker can see).
    RecursiveLock::Guard g(lock_);
    d.index = index;
    length = EtherCATFrame::BuildFrame(frame, d, index);
  }
  if (sink_) {
    sink_(frame, length);
    return;
  }
  pcap_t* p = handle_.load();
  if (!p) return;
  if (pcap_sendpacket(p, frame, length) != 0) fprintf(stderr, "\nError sending the packet: %s\n", pcap_geterr(p));
}

void DispatcherEtherCAT::SetConsumer(RequestConsumer* c) {
  RecursiveLock::Guard g(lock_);
  consumer_ = c;
}

void DispatcherEtherCAT::ClearConsumer() {
  RecursiveLock::Guard g(lock_);
  consumer_ = nullptr;
}

void DispatcherEtherCAT::ClearConsumerIf(RequestConsumer* c) {
  RecursiveLock::Guard g(lock_);
  if (consumer_ == c) consumer_ = nullptr;
}

void DispatcherEtherCAT::OnCapturedFrame(const uint8_t* bytes, size_t captured) {
  if (captured < 14) return;
  if (bytes[6] == EtherCATFrame::SourceAddress[0]) return;
  if (bytes[12] != 0x88 || bytes[13] != 0xA4) {
    otherFrames_++;
    return;
  }
  ProcessFrame(bytes, captured);
}

void DispatcherEtherCAT::ProcessFrame(const uint8_t* bytes, size_t captured) {
  EtherCATFrame::WalkDatagrams(bytes, captured, [this](const EtherCATFrame::Walked& w) {
    if (w.wkc == 0) printf("Dgram %d reception is not confirmed\n", w.index);
    RecursiveLock::Guard g(lock_);
    if (!consumer_) return;
    if (w.wkc != 0)
      consumer_->OnResponse(w.adp, w.payload, w.length);
    else
      consumer_->OnError();
  });
}

void DispatcherEtherCAT::QueueMailbox(const WriteData& record) {
  {
    RecursiveLock::Guard g(lock_);
    queue_.push_front(record);
  }
  work_.Set();
}

void DispatcherEtherCAT::StartThread() {
  if (running_.load()) return;
  running_.store(true);
  if (!mailboxThread_.Start([this] { Run(); })) running_.store(false);
}

void DispatcherEtherCAT::StopThread() {
  running_.store(false);
  work_.Set();
  mailboxThread_.Join();
}

void DispatcherEtherCAT::ReleaseSlaves() {
  std::vector<PortEtherCAT*> old;
  old.swap(slaves_);
  for (PortEtherCAT* p : old) p->Release();
}

void DispatcherEtherCAT::Run() {
  while (running_.load()) {
    WriteData record;
    bool have = false;
    {
      RecursiveLock::Guard g(lock_);
      if (!queue_.empty()) {
        record = queue_.back();
        queue_.pop_back();
        have = true;
      }
    }
    if (have) {
      writeHandler_->SetMessage(record);
      writeHandler_->Transact();
      continue;
    }
    // Nothing queued and no open slave: wait for a command, an opened port
    // or the stop instead of testing the queue again at once.
    if (!PollOpenSlaves()) work_.Wait(kIdleWaitMs);
  }
}

bool DispatcherEtherCAT::PollOpenSlaves() {
  bool any = false;
  for (PortEtherCAT* port : slaves_) {
    if (!running_.load()) break;
    if (!port->open.load()) continue;
    any = true;
    readHandler_->SetStation(port->station);
    readHandler_->Transact();
    if (!readHandler_->ReadMailbox()) continue;
    std::vector<Datagram> replies;
    // Slot 0's table is read under the registry's lock, under which the
    // scan retires devices: it cannot go while the report is parsed.
    PendingRequests.Lock();
    Device* first = DeviceTable::At(0);
    replies = ParseReport(readHandler_->reader.Copy(), readHandler_->reader.CopyLength(),
                          first ? first->table : nullptr);
    PendingRequests.Unlock();
    for (const Datagram& d : replies) port->OnDeviceReply(d);
  }
  return any;
}

std::vector<Datagram> DispatcherEtherCAT::ParseReport(const uint8_t* m, uint16_t length, ParamTable* table) {
  std::vector<Datagram> out;
  if (!m || length < 13) return out;
  if (ReadDword(m, 6) != VoEMessage::VendorId || ReadWord(m, 10) != VoEMessage::VendorType) return out;
  if (m[12] != VoEMessage::Report) return out;
  int n = int(m[0]) - 6;
  if (n < 8) return out;
  int entries = n / 8;
  for (int i = 0; i < entries; i++) {
    int at = 13 + 8 * i;
    if (at + 8 > int(length)) break;
    const uint8_t* e = m + at;
    Datagram d;
    d.type = e[0];
    d.address = e[1] << 8 | e[2];
    Param* p = table ? table->FindPtrByAddress(d.address) : nullptr;
    if (p && p->is32)
      d.value = int32_t(uint32_t(e[3]) | uint32_t(e[4]) << 8 | uint32_t(e[5]) << 16 | uint32_t(e[6]) << 24);
    else
      d.value = int16_t(uint16_t(e[3] | e[4] << 8));
    d.shortReply = 0;
    d.rawLength = 0;
    out.push_back(d);
  }
  return out;
}
