#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// The discovery side of an Ethernet drive: listens on UDP port 50024 and
// answers every identify request (01 10 10 03) with one datagram per
// configured answer, 01 11 type ip(4, little-endian) 03 (stuffed), sent to
// port 50025 of the requester. One responder can announce many addresses.
//
// Threads and locks: the receive thread answers; test threads configure it
// and may send answers unasked. mutex_ guards answers_, raw_, delayMs_ and
// the counters.
class UdpResponder {
 public:
  static constexpr int RequestPort = 50024;
  static constexpr int AnswerPort = 50025;

  struct Answer {
    int type;     // 2: a CAN gateway
    uint32_t ip;  // first octet in the most significant byte
  };

  UdpResponder();
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  // Opens the socket on the caller's thread (its network namespace).
  bool Start(const std::string& bindAddress = "0.0.0.0", int port = RequestPort);
  void Stop();

  void SetAnswers(const std::vector<Answer>& answers);
  // Datagrams sent verbatim in place of the answers (empty: the answers).
  void SetRawAnswers(const std::vector<std::vector<uint8_t>>& datagrams);
  void SetDelayMs(int ms);
  void SetSilent(bool silent);

  int Requests();
  bool WaitRequests(int n, int timeoutMs);
  // Sends the answers now, unasked, to ip (host order) port 50025.
  void AnswerTo(uint32_t ip);

  static std::vector<uint8_t> AnswerDatagram(const Answer& a);
  static uint32_t Pack(const std::string& dotted);

 private:
  void Loop();
  void SendAnswers(uint32_t ip);

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::vector<std::vector<uint8_t>> raw_;
  int delayMs_ = 0;
  bool silent_ = false;
  int requests_ = 0;
};

}  // namespace sim
