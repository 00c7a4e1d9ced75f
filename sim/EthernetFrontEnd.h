#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/CanBus.h"
#include "sim/DriveModel.h"
#include "sim/LateSender.h"

namespace sim {

// A drive on TCP (port 50023): takes the messages 14 (drive commands) and,
// as a gateway, 16 (CAN frames to put on its bus); answers with 15 (value
// replies) and relays every frame of its bus back as 17. One connection is
// served at a time; a new one is taken when the old one ends. The
// misbehaviour switches of the model apply: delayMs, splitFrames, hangUp
// (the connection is closed on the next command), corrupt replies (a value
// byte flipped), late answers (a LateSender sends them and the answers
// after them, so relayed frames and streams go on meanwhile).
//
// Threads and locks: the serve thread accepts and reads the connection; the
// stream thread sends stream replies; OnFrame runs on the bus's delivery
// thread; wait-step events arrive on whichever thread emits them. sendMutex_
// guards conn_ and every write to it (a write waits at most 5 s for a
// library that does not read); stateMutex_ guards the counters and the
// message log. Lock order: sendMutex_, then stateMutex_.
class EthernetFrontEnd : public CanBus::Node {
 public:
  static constexpr int DefaultPort = 50023;

  // bus: the drive is a gateway relaying to and from that bus (not owned).
  explicit EthernetFrontEnd(DriveModel* model, CanBus* bus = nullptr);
  ~EthernetFrontEnd() override;
  EthernetFrontEnd(const EthernetFrontEnd&) = delete;
  EthernetFrontEnd& operator=(const EthernetFrontEnd&) = delete;

  // Opens the listening socket on the caller's thread (so in the caller's
  // network namespace) and starts serving. false when it cannot listen.
  bool Start(const std::string& bindAddress = "0.0.0.0", int port = DefaultPort);
  void Stop();

  // Test controls.
  void ResetConnection();  // ends the current connection with a TCP reset
  void CloseConnection();  // ends it with a normal close
  int Accepted();
  bool WaitAccepted(int n, int timeoutMs);
  bool Connected();
  bool WaitDisconnected(int timeoutMs);
  // Sends one message framed, or raw bytes as they are.
  bool SendMessage(const std::vector<uint8_t>& message);
  bool SendBytes(const std::vector<uint8_t>& bytes);
  // Every message received, in order (after unframing).
  std::vector<std::vector<uint8_t>> Messages();
  bool WaitMessages(size_t n, int timeoutMs);
  void ClearMessages();
  // Stream replies sent so far.
  long StreamRepliesSent() const { return streamSent_.load(); }
  // Messages refused (and logged on stderr): a length or layout the drive
  // does not expect, a wrong checksum, a stuffed pair standing for no
  // stuffed byte, more than 128 bytes.
  long MessagesRejected() const { return rejected_.load(); }

  void OnFrame(CanBus& bus, const CANPacket& frame) override;

  static std::vector<uint8_t> Frame(const std::vector<uint8_t>& message);
  static std::vector<uint8_t> ReplyMessage(const Reply& r);
  // A relayed CAN frame's message, type 0x16 (towards the bus) or 0x17
  // (from it): the identifier packed as a gateway carries it, the length,
  // the data and the checksum.
  static std::vector<uint8_t> RelayedMessage(uint8_t type, const CANPacket& frame);

 private:
  void Serve();
  void ServeConnection(int fd);
  void HandleMessage(const std::vector<uint8_t>& m, bool malformed);
  void Reject(const char* what, const std::vector<uint8_t>& m);
  void StreamLoop();
  bool SendLocked(const std::vector<uint8_t>& bytes, bool split);
  void SendReply(const Reply& r);
  void EndConnection(bool reset);

  DriveModel* model_;
  CanBus* bus_;
  int listenFd_ = -1;
  std::thread serveThread_;
  std::thread streamThread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> resetPending_{false};
  std::atomic<long> streamSent_{0};
  std::atomic<long> rejected_{0};

  std::mutex sendMutex_;
  int conn_ = -1;

  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  // The stream loop sleeps on these while the drive does not stream; a
  // command that starts the stream counts and wakes it. Taken alone.
  std::mutex streamMutex_;
  std::condition_variable streamCv_;
  unsigned long streamStarts_ = 0;
  int accepted_ = 0;
  bool connected_ = false;
  std::vector<std::vector<uint8_t>> messages_;
  LateSender late_{[this](const Reply& r) { SendReply(r); }};
};

}  // namespace sim
