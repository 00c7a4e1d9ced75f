#pragma once
#include <cstddef>
#include <string>

// The master side of a pseudo-terminal, for tests and simulated drives that
// stand on the other end of a serial link. The library opens the slave
// (SlavePath) as its port.
//
// Threads: one thread reads, any thread writes; Close belongs to the owner.
class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Opens a new master; false when no pseudo-terminal is to be had.
  bool Open();
  // Closes the master: the slave side sees a hang-up.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // e.g. /dev/pts/7; empty when not open.
  const std::string& SlavePath() const { return slave_; }
  // The "N" of /dev/pts/N, usable as a link name.
  std::string SlaveName() const;

  // True once the slave's line discipline is raw (no canonical input, no
  // echo): the side that opened the slave has set it up.
  bool SlaveIsRaw() const;
  // Waits up to timeoutMs for SlaveIsRaw.
  bool WaitSlaveRaw(int timeoutMs) const;

  // Reads what is there, waiting at most timeoutMs for the first byte. The
  // count read, 0 on time-out, -1 when the line is gone.
  int Read(void* out, size_t room, int timeoutMs);
  // Writes all bytes (waiting for room); false on failure.
  bool Write(const void* data, size_t len);

 private:
  int fd_ = -1;
  std::string slave_;
};
