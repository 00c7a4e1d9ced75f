#pragma once
// Serves one DriveModel on a pseudo-terminal: the simulator holds the master
// side, the library opens the slave (SlavePath) as its serial port.
//
// Threads and locks:
// - the serve thread (started by Start, joined by Stop) reads the master,
//   decodes frames, calls the model and writes its replies; it also sends the
//   stream ticks of the model every StreamPeriodMs while the stream runs;
// - any thread may send: wait-step events (the model's sink), SendFrame and
//   SendCANFrame (the gateway relay). `writeLock` keeps each frame whole on the
//   line; it is the innermost lock (the model's lock is never held while a
//   frame is written; the model calls the sink without its lock).
// - the CAN-frame handler is called on the serve thread with no lock held;
//   `hookLock` guards only the handler's copy.
// Nothing goes out before the library has opened the slave and put it in raw
// mode: a drive whose line is not open loses what it sends.
// A late answer (Reply::lateMs) and the answers after it go out through a
// LateSender, so streams and a gateway's relay go on meanwhile.
// Start installs this front end as the model's sink and Stop removes it; a
// thread that calls the model's EmitWaitStep must be done before the front
// end is destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <termios.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/DriveModel.h"
#include "sim/LateSender.h"
#include "sim/SimFrameCodec.h"

namespace sim {

class SerialFrontEnd {
 public:
  explicit SerialFrontEnd(DriveModel& model);
  ~SerialFrontEnd();
  SerialFrontEnd(const SerialFrontEnd&) = delete;
  SerialFrontEnd& operator=(const SerialFrontEnd&) = delete;

  // Opens the pseudo-terminal and starts serving; false when no pty is to be had.
  bool Start();
  // Stops serving and closes the master (the slave sees a hang-up).
  void Stop();
  // The slave device, e.g. /dev/pts/7 (empty before Start).
  std::string SlavePath() const { return slavePath; }

  // True while the library has the slave open with the line settings a
  // drive expects (LineSettingsFit).
  bool LinkReady() const;
  // 115200 baud both ways, 8 data bits, 2 stop bits, no parity, no flow
  // control, raw (no canonical input, echo, signals or output processing).
  static bool LineSettingsFit(const termios& t);

  // Gateway relay: frames of type 0x16 (a CAN frame for the bus behind a
  // gateway drive) go to this handler with their unstuffed body
  // (identifier low, identifier high, data bytes) instead of the model.
  using CANFrameHandler = std::function<void(const uint8_t* body, size_t len)>;
  void SetCANFrameHandler(CANFrameHandler handler);
  // Sends a 0x17 frame (a CAN frame relayed from the bus): identifier (11
  // bits, low byte first) and up to 8 data bytes. False when not sent.
  bool SendCANFrame(uint16_t identifier, const uint8_t* data, size_t len);
  // Sends any frame; false when the line is not ready or the write failed.
  bool SendFrame(uint8_t type, const uint8_t* body, size_t len);

  // Frames taken from the line so far (for tests and the command line).
  uint64_t FramesReceived() const { return framesReceived; }
  // Reply frames written to the line so far (a late reply has gone out once
  // this grows past its read).
  uint64_t RepliesSent() const { return repliesSent; }
  // Frames refused (and logged on stderr): a layout or length the drive does
  // not expect, or a line whose settings do not fit.
  uint64_t FramesRejected() const { return framesRejected; }
  bool HungUp() const { return hungUp; }

 private:
  void Serve();
  void SendReplies(const std::vector<Reply>& replies);
  bool WriteFrame(const std::vector<uint8_t>& bytes, bool split);
  bool WriteAll(const uint8_t* data, size_t len);
  void HangUpNow();
  // Logs and counts a refused frame.
  void Reject(const char* what, const SimFrame& f);

  DriveModel& model;
  std::atomic<int> fd{-1};
  std::string slavePath;
  std::thread server;
  std::atomic<bool> stopping{false};
  std::atomic<bool> hungUp{false};
  std::atomic<bool> slaveOpen{false};
  std::atomic<uint64_t> framesReceived{0};
  std::atomic<uint64_t> framesRejected{0};
  std::atomic<uint64_t> framesSent{0};  // for noiseEvery
  std::atomic<uint64_t> repliesSent{0};
  uint32_t noiseState = 0x1A2B3C4D;      // under writeLock
  std::mutex writeLock;
  std::mutex hookLock;
  CANFrameHandler canHandler;
  SimFrameCodec decoder;  // serve thread only
  LateSender late{[this](const Reply& r) { SendReplies({r}); }};
};

}  // namespace sim
