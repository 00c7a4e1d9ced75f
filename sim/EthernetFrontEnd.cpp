/*
 * Serves one simulated drive over TCP. Bytes from the connection are unframed, and each message is
 * logged and checked, then handed to the drive model as a command or, on a gateway, put on the CAN
 * bus. Replies, stream values and frames relayed from the bus go back framed, each write made
 * under sendMutex_ so frames never interleave. Start installs the model's sink and the bus
 * attachment and launches the serve and stream threads; Stop wakes every blocked thread before
 * joining them. Condition variables let tests wait for connections, disconnections and messages.
 */
#include "sim/EthernetFrontEnd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sim/CommandShape.h"
#include "sim/SimFrameCodec.h"

namespace sim {

namespace {
constexpr uint8_t SOH = 0x01, ETX = 0x03, ESC = 0x1A;
constexpr uint8_t Command = 0x14, Value = 0x15, CanOut = 0x16, CanIn = 0x17;

// The checksum that closes every message. Example: 14 02 00 gives 0x16.
uint8_t Xor(const std::vector<uint8_t>& m, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n && i < m.size(); i++) x ^= m[i];
  return x;
}
}  // namespace

EthernetFrontEnd::EthernetFrontEnd(DriveModel* model, CanBus* bus) : model_(model), bus_(bus) {}

EthernetFrontEnd::~EthernetFrontEnd() { Stop(); }

std::vector<uint8_t> EthernetFrontEnd::Frame(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> f{SOH};
  for (uint8_t b : message) SimFrameCodec::PutStuffed(&f, b);
  f.push_back(ETX);
  return f;
}

// Type 0x15, then the reply type, then (unless bare) a big-endian address and a 2- or 4-byte
// little-endian value, then the checksum. A corrupt reply flips the first value byte before the
// checksum is taken, so the checksum matches and only the value is wrong.
std::vector<uint8_t> EthernetFrontEnd::ReplyMessage(const Reply& r) {
  std::vector<uint8_t> m{Value, r.type};
  if (!r.bare) {
    m.push_back(uint8_t(r.address >> 8));
    m.push_back(uint8_t(r.address));
    int bytes = r.is32 ? 4 : 2;
    for (int i = 0; i < bytes; i++) m.push_back(uint8_t(uint32_t(r.value) >> (8 * i)));
    if (r.corrupt) m[4] ^= 0x5A;
  }
  m.push_back(Xor(m, m.size()));
  return m;
}

bool EthernetFrontEnd::Start(const std::string& bindAddress, int port) {
  if (listenFd_ >= 0) return true;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = inet_addr(bindAddress.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  listenFd_ = fd;
  stop_ = false;
  // Set only once listening works, so a failed Start leaves the model and bus untouched.
  model_->SetSink([this](const Reply& r) { SendReply(r); });
  if (bus_) bus_->Attach(this);
  serveThread_ = std::thread([this] { Serve(); });
  streamThread_ = std::thread([this] { StreamLoop(); });
  return true;
}

// Order matters: shutting the listening socket wakes accept and shutting the connection wakes
// recv. Taking streamMutex_ briefly before notifying streamCv_ means the stream loop is either
// already waiting or will see stop_ before it waits, so the wake-up cannot be lost.
void EthernetFrontEnd::Stop() {
  if (listenFd_ < 0) return;
  stop_ = true;
  if (bus_) bus_->Detach(this);
  model_->SetSink(nullptr);
  shutdown(listenFd_, SHUT_RDWR);  // wakes accept
  {
    std::lock_guard<std::mutex> g(sendMutex_);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
  }
  stateCv_.notify_all();
  {
    std::lock_guard<std::mutex> s(streamMutex_);
  }
  streamCv_.notify_all();
  if (serveThread_.joinable()) serveThread_.join();
  if (streamThread_.joinable()) streamThread_.join();
  late_.Stop();
  close(listenFd_);
  listenFd_ = -1;
}

void EthernetFrontEnd::Serve() {
  while (!stop_) {
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      // Any other error ends the serve thread; Stop relies on this after shutting the listening
      // socket.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A library that stops reading must not hold a sender, and with it Stop,
    // for ever.
    timeval sendLimit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    {
      std::lock_guard<std::mutex> g(sendMutex_);
      conn_ = fd;
      std::lock_guard<std::mutex> s(stateMutex_);
      accepted_++;
      connected_ = true;
    }
    stateCv_.notify_all();
    ServeConnection(fd);
    // A drive's pending answers end with their connection: none may reach
    // the next one.
    late_.Stop();
    // exchange clears the request as it reads it, so the request cannot reset the next connection.
    EndConnection(resetPending_.exchange(false));
  }
}

// Closing under sendMutex_ keeps every sender from writing to a descriptor that is closed or
// already reused.
void EthernetFrontEnd::EndConnection(bool reset) {
  std::lock_guard<std::mutex> g(sendMutex_);
  if (conn_ < 0) return;
  if (reset) {
    linger l{1, 0};  // close with a reset instead of a FIN
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(conn_);
  conn_ = -1;
  {
    std::lock_guard<std::mutex> s(stateMutex_);
    connected_ = false;
  }
  stateCv_.notify_all();
}

// Outside a frame, bytes up to SOH are skipped. Inside a frame, another SOH drops the partial
// message without starting a new one, ETX hands the message on, and ESC makes the next byte stand
// for itself minus 0x40. So ESC 0x41 is SOH, while ESC 0x50 stands for no stuffed byte and marks
// the message malformed.
void EthernetFrontEnd::ServeConnection(int fd) {
  bool inFrame = false, esc = false, malformed = false;
  std::vector<uint8_t> m;
  uint8_t buf[1024];
  while (!stop_) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // ResetConnection's read shutdown makes recv return 0, and the flag makes Serve close the
    // connection with a reset.
    if (n <= 0 || resetPending_) return;
    for (ssize_t i = 0; i < n; i++) {
      uint8_t b = buf[i];
      if (!inFrame) {
        if (b == SOH) {
          inFrame = true;
          esc = false;
          malformed = false;
          m.clear();
        }
        continue;
      }
      if (b == SOH) {
        inFrame = false;
      } else if (b == ETX) {
        inFrame = false;
        // A frame ending right after ESC is malformed too.
        HandleMessage(m, malformed || esc);
        if (model_->GetMisbehaviour().hangUp) return;
      } else if (b == ESC && !esc) {
        esc = true;
      } else {
        const uint8_t x = esc ? uint8_t(b - 0x40) : b;
        if (esc && x != SOH && x != ETX && x != ESC) malformed = true;
        if (m.size() < 128)
          m.push_back(x);
        else
          malformed = true;  // longer than any message
        esc = false;
      }
    }
  }
}

void EthernetFrontEnd::Reject(const char* what, const std::vector<uint8_t>& m) {
  rejected_++;
  CommandShape::LogRejected("Ethernet drive", what, m.empty() ? 0u : m[0], m.size());
}

// Logged before any check, so tests also see rejected messages; the first check that fails rejects
// the message.
void EthernetFrontEnd::HandleMessage(const std::vector<uint8_t>& m, bool malformed) {
  {
    std::lock_guard<std::mutex> s(stateMutex_);
    messages_.push_back(m);
  }
  stateCv_.notify_all();
  if (malformed) return Reject("a malformed message", m);
  if (m.size() < 3 || m.back() != Xor(m, m.size() - 1)) return Reject("a message with a wrong checksum", m);
  if (m[0] == Command && !CommandShape::Fits(m[1], m.size() - 3, CommandShape::AddressAndValue))
    return Reject("a command whose length does not fit it", m);
  // A CAN frame message is type, 4 identifier bytes, a length byte of at most 8, the data and the
  // checksum, so length 2 needs 9 bytes.
  if (m[0] == CanOut && (!bus_ || m.size() < 7 || m[5] > 8 || m.size() != 7u + m[5]))
    return Reject(bus_ ? "a CAN frame whose length does not fit its length byte" : "a CAN frame (no gateway)", m);
  if (m[0] != Command && m[0] != CanOut) return Reject("a message of no known kind", m);
  if (m[0] == Command) {
    // A hanging drive answers nothing; ServeConnection then stops reading and Serve closes the
    // connection.
    if (model_->GetMisbehaviour().hangUp) return;
    int address = 0;
    int32_t value = 0;
    // Three bytes make a bare command. The address is big-endian, and the value is 32-bit from 9
    // bytes on, else a signed 16-bit word: 14 t 00 10 FE FF c gives address 0x0010 and value -2.
    bool bare = m.size() == 3;
    if (m.size() >= 7) {
      address = m[2] << 8 | m[3];
      if (m.size() >= 9)
        value = int32_t(uint32_t(m[4]) | uint32_t(m[5]) << 8 | uint32_t(m[6]) << 16 | uint32_t(m[7]) << 24);
      else
        value = int16_t(uint16_t(m[4] | m[5] << 8));
    }
    const bool streaming = model_->Streaming();
    for (const Reply& r : model_->Handle(m[1], address, value, bare))
      if (!late_.Queue(r)) SendReply(r);
    // Counting the start wakes the idle stream loop at once instead of after up to 100 ms.
    if (!streaming && model_->Streaming()) {
      {
        std::lock_guard<std::mutex> s(streamMutex_);
        streamStarts_++;
      }
      streamCv_.notify_all();
    }
  } else {
    // Bit 31 marks an extended identifier. The CANPacket holds the 11-bit base identifier in bits
    // 21 to 31, an extended frame's low 18 bits in bits 0 to 17, and bit 19 as the extended flag.
    // Example: standard 0x123 becomes 0x24600000.
    uint32_t packed = uint32_t(m[1]) | uint32_t(m[2]) << 8 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 24;
    CANPacket f{};
    if (packed & 0x80000000u) {
      uint32_t id = packed & 0x1FFFFFFF;
      f.id = ((id >> 18) << 21) | (id & 0x3FFFF) | 0x80000;
    } else {
      f.id = (packed & 0x7FF) << 21;
    }
    size_t len = m[5] & 0x0F;
    f.len = uint8_t(len);
    for (size_t i = 0; i < len; i++) f.data[i] = m[6 + i];
    bus_->TransmitFromHost(f, this);
  }
}

// The inverse of the packing in HandleMessage; a length above 8 is cut to 8.
std::vector<uint8_t> EthernetFrontEnd::RelayedMessage(uint8_t type, const CANPacket& frame) {
  uint32_t packed;
  if (frame.id & 0x80000) {
    uint32_t id = ((frame.id >> 21) << 18) | (frame.id & 0x3FFFF);
    packed = id | 0x80000000u;
  } else {
    packed = frame.id >> 21;
  }
  std::vector<uint8_t> m{type};
  for (int i = 0; i < 4; i++) m.push_back(uint8_t(packed >> (8 * i)));
  int len = frame.len > 8 ? 8 : frame.len;
  m.push_back(uint8_t(len));
  for (int i = 0; i < len; i++) m.push_back(frame.data[i]);
  m.push_back(Xor(m, m.size()));
  return m;
}

void EthernetFrontEnd::OnFrame(CanBus&, const CANPacket& frame) {
  std::vector<uint8_t> m = RelayedMessage(CanIn, frame);
  std::lock_guard<std::mutex> g(sendMutex_);
  SendLocked(Frame(m), model_->GetMisbehaviour().splitFrames);
}

// The delay is slept before sendMutex_ is taken, so it holds up no other sender.
void EthernetFrontEnd::SendReply(const Reply& r) {
  Misbehaviour mis = model_->GetMisbehaviour();
  if (mis.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mis.delayMs));
  std::lock_guard<std::mutex> g(sendMutex_);
  SendLocked(Frame(ReplyMessage(r)), mis.splitFrames);
}

// Returns false with no connection, or when a send fails or sends nothing within the 5 s limit.
// With split, two bytes go at a time 200 µs apart, so the reader sees one frame in many pieces.
bool EthernetFrontEnd::SendLocked(const std::vector<uint8_t>& bytes, bool split) {
  if (conn_ < 0) return false;
  size_t step = split ? 2 : bytes.size();
  for (size_t off = 0; off < bytes.size();) {
    size_t n = std::min(step, bytes.size() - off);
    ssize_t sent = send(conn_, bytes.data() + off, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;  // gone, or not read for the send limit
    off += size_t(sent);           // a send cut short by the limit goes on
    if (split) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool EthernetFrontEnd::SendMessage(const std::vector<uint8_t>& message) { return SendBytes(Frame(message)); }

bool EthernetFrontEnd::SendBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(sendMutex_);
  return SendLocked(bytes, false);
}

// While streaming, each pass sleeps one period, ticks the model and sends every reply as one
// write; the replies count as sent only when the whole write succeeds.
void EthernetFrontEnd::StreamLoop() {
  while (!stop_) {
    // Not streaming: no ticking (a drive that ticked every period while
    // idle would load the machine of a benchmark with many drives); a
    // command that starts the stream, or Stop, wakes this wait.
    if (!model_->Streaming()) {
      std::unique_lock<std::mutex> s(streamMutex_);
      const unsigned long seen = streamStarts_;
      // Comparing with the count seen before waiting catches a start signalled between the
      // Streaming check and the wait.
      streamCv_.wait_for(s, std::chrono::milliseconds(100), [&] { return stop_.load() || streamStarts_ != seen; });
      continue;
    }
    int period = model_->StreamPeriodMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(period));
    if (stop_) break;
    std::vector<Reply> replies = model_->StreamTick();
    if (replies.empty()) continue;
    std::vector<uint8_t> bytes;
    for (const Reply& r : replies) {
      std::vector<uint8_t> f = Frame(ReplyMessage(r));
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    std::lock_guard<std::mutex> g(sendMutex_);
    if (SendLocked(bytes, false)) streamSent_ += long(replies.size());
  }
}

void EthernetFrontEnd::ResetConnection() {
  std::lock_guard<std::mutex> g(sendMutex_);
  if (conn_ < 0) return;
  // Set before the shutdown so the serve thread sees it when recv returns.
  resetPending_ = true;
  shutdown(conn_, SHUT_RD);  // wakes the serve thread, which resets the connection
}

void EthernetFrontEnd::CloseConnection() {
  std::lock_guard<std::mutex> g(sendMutex_);
  if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
}

int EthernetFrontEnd::Accepted() {
  std::lock_guard<std::mutex> s(stateMutex_);
  return accepted_;
}

bool EthernetFrontEnd::WaitAccepted(int n, int timeoutMs) {
  std::unique_lock<std::mutex> s(stateMutex_);
  return stateCv_.wait_for(s, std::chrono::milliseconds(timeoutMs), [&] { return accepted_ >= n; });
}

bool EthernetFrontEnd::Connected() {
  std::lock_guard<std::mutex> s(stateMutex_);
  return connected_;
}

bool EthernetFrontEnd::WaitDisconnected(int timeoutMs) {
  std::unique_lock<std::mutex> s(stateMutex_);
  return stateCv_.wait_for(s, std::chrono::milliseconds(timeoutMs), [&] { return !connected_; });
}

std::vector<std::vector<uint8_t>> EthernetFrontEnd::Messages() {
  std::lock_guard<std::mutex> s(stateMutex_);
  return messages_;
}

bool EthernetFrontEnd::WaitMessages(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> s(stateMutex_);
  return stateCv_.wait_for(s, std::chrono::milliseconds(timeoutMs), [&] { return messages_.size() >= n; });
}

void EthernetFrontEnd::ClearMessages() {
  std::lock_guard<std::mutex> s(stateMutex_);
  messages_.clear();
}

}  // namespace sim
