#pragma once
#include <cstddef>
#include <string>

#include "platform/ReceiverWait.h"

// A serial port over termios: 115200 baud, 8 data bits, no parity, 2 stop
// bits, no flow control, raw. The port name is the last part of the device
// path: "ttyUSB0" opens "<dev dir>/ttyUSB0", where the dev dir is
// $VEXO_DEV_DIR or /dev.
//
// Threads: one thread at a time reads, any number write (Write; the caller
// keeps frames whole with a lock of its own), and any thread may call Wake
// and WakeDirect. The receive thread waits in WaitReadable; another thread
// may take the reading over for a while (SuspendReceiver, then
// WaitReadableDirect and Read, then ResumeReceiver) without waking it, the
// caller making sure the two never read at once. Open and Close belong to
// the owner, who makes sure no other call is running on the port when it
// closes it.
class SerialPort {
 public:
  enum OpenResult { Opened = 0, CannotOpen = -1, LineSettingsFailed = -2 };
  enum WaitResult { Readable, TimedOut, Woken, Failed };

  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The folder in which port names are looked up.
  static std::string DeviceDir();

  // CannotOpen also when another opener (of this process or another one)
  // holds the port: a port has one opener at a time. DTR and RTS are low.
  OpenResult Open(const std::string& portName);
  bool IsOpen() const { return fd_ >= 0; }
  // false when the descriptor could not be closed (it is gone all the same).
  bool Close();

  // Waits at most timeoutMs for received bytes, or for Wake. Failed when the
  // line is hung up or broken: the wait then still lasts its time-out, so a
  // caller that loops does not spin; a negative time-out waits for input or
  // Wake without limit (Failed then returns at once).
  WaitResult WaitReadable(int timeoutMs);
  // Reads what is queued, at most room bytes, without waiting. The count
  // read; 0 when nothing was queued; -1 on a line error.
  int Read(void* out, size_t room);
  // Hands len bytes to the driver. Waits only when the driver's queue is
  // full in the middle of the bytes (at most a short bound), so a frame is
  // never left half written when the line is merely slow. Returns the number
  // of bytes taken.
  size_t Write(const void* data, size_t len);
  // Makes a current or the next WaitReadable (or WaitWake) return Woken.
  void Wake();
  // Waits at most timeoutMs for Wake alone (a pause after a line error).
  bool WaitWake(int timeoutMs);

  // Received bytes no longer end WaitReadable (Wake still does) until
  // ResumeReceiver; a wait under way keeps waiting.
  void SuspendReceiver() { waits_.Suspend(); }
  // Received bytes end WaitReadable again, those already queued at once.
  void ResumeReceiver() { waits_.Resume(); }
  // The other reader's wait: received bytes or WakeDirect, at most
  // timeoutMs. Failed at once on a hung-up or broken line.
  WaitResult WaitReadableDirect(int timeoutMs);
  void WakeDirect() { waits_.WakeDirect(); }
  // true when received bytes are queued now.
  bool InputQueued() { return waits_.InputQueued(); }

 private:
  int fd_ = -1;
  ReceiverWait waits_;
};
