/*
 * Answers discovery requests on UDP. Start binds a datagram socket and runs Loop on its own
 * thread. Loop counts each well-formed identify request under mutex_ and wakes WaitRequests;
 * unless the responder is silent, it waits the configured delay and calls SendAnswers back to the
 * sender's address on AnswerPort. SendAnswers copies either the raw datagrams or the encoded
 * answers under the lock and sends them after releasing it, so the setters never wait on the
 * network. Stop ends the thread before it closes the socket.
 */
#include "sim/UdpResponder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/CommandShape.h"
#include "sim/SimFrameCodec.h"

namespace sim {

UdpResponder::UdpResponder() = default;
UdpResponder::~UdpResponder() { Stop(); }

uint32_t UdpResponder::Pack(const std::string& dotted) { return ntohl(inet_addr(dotted.c_str())); }

std::vector<uint8_t> UdpResponder::AnswerDatagram(const Answer& a) {
  // The address goes low byte first, so ip 0x0A000002 becomes 02 00 00 0A. Only the body is
  // stuffed; the framing bytes 01 and 03 are pushed as they are.
  uint8_t body[6] = {0x11, uint8_t(a.type), uint8_t(a.ip), uint8_t(a.ip >> 8), uint8_t(a.ip >> 16),
                     uint8_t(a.ip >> 24)};
  std::vector<uint8_t> d{0x01};
  for (uint8_t b : body) SimFrameCodec::PutStuffed(&d, b);
  d.push_back(0x03);
  return d;
}

bool UdpResponder::Start(const std::string& bindAddress, int port) {
  // A second Start keeps the existing socket and thread, whatever address it is given.
  if (fd_ >= 0) return true;
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = inet_addr(bindAddress.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  // fd_ is set before the thread starts because Loop receives on it.
  fd_ = fd;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void UdpResponder::Stop() {
  if (fd_ < 0) return;
  // stop_ is set before the wake-up so that Loop sees it when recvfrom returns.
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);  // wakes the receive
  if (thread_.joinable()) thread_.join();
  // The socket is closed only after the join, so the thread never receives on a closed descriptor.
  close(fd_);
  fd_ = -1;
}

void UdpResponder::SetAnswers(const std::vector<Answer>& answers) {
  std::lock_guard<std::mutex> g(mutex_);
  answers_ = answers;
}

void UdpResponder::SetRawAnswers(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::lock_guard<std::mutex> g(mutex_);
  raw_ = datagrams;
}

void UdpResponder::SetDelayMs(int ms) {
  std::lock_guard<std::mutex> g(mutex_);
  delayMs_ = ms;
}

void UdpResponder::SetSilent(bool silent) {
  std::lock_guard<std::mutex> g(mutex_);
  silent_ = silent;
}

int UdpResponder::Requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

bool UdpResponder::WaitRequests(int n, int timeoutMs) {
  std::unique_lock<std::mutex> g(mutex_);
  // The count runs from construction, not from this call; false means the timeout passed first.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return requests_ >= n; });
}

void UdpResponder::AnswerTo(uint32_t ip) { SendAnswers(ip); }

void UdpResponder::SendAnswers(uint32_t ip) {
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Any raw datagram replaces all of the configured answers.
    if (!raw_.empty()) out = raw_;
    else
      for (const Answer& a : answers_) out.push_back(AnswerDatagram(a));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(AnswerPort);
  to.sin_addr.s_addr = htonl(ip);
  for (const auto& d : out) sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void UdpResponder::Loop() {
  uint8_t buf[512];
  while (!stop_) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0 && errno == EINTR) continue;
    // A zero-length datagram is skipped, and any error other than EINTR ends the thread.
    if (n <= 0 || stop_) {
      if (stop_ || n < 0) return;
      continue;
    }
    // The identify request: 01 10 10 03.
    if (n != 4 || buf[0] != 0x01 || buf[1] != 0x10 || buf[2] != 0x10 || buf[3] != 0x03) {
      // Rejected datagrams are not counted. The logged byte is the datagram's second byte, or 0
      // when it has only one byte.
      CommandShape::LogRejected("discovery responder", "a datagram that is no identify request",
                                n > 1 ? buf[1] : 0u, size_t(n));
      continue;
    }
    int delay;
    bool silent;
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_++;
      delay = delayMs_;
      silent = silent_;
    }
    cv_.notify_all();
    // A silent responder still counts the request, so WaitRequests sees it.
    if (silent) continue;
    // The delay runs on the receive thread, so later requests queue behind it.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    SendAnswers(ntohl(from.sin_addr.s_addr));
  }
}

}  // namespace sim
