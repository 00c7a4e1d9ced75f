/*
 * Shared helpers for the CAN tests. They give each process its own folder for bus socket paths and
 * set the variables that point the adapter library at those buses. Collector and ProbeNode store
 * incoming replies or frames under a mutex and wake waiters through a condition variable. The
 * remaining helpers build frames, map port names to handles and retire the library's state between
 * tests.
 */
#include "tests/can/CanTestSupport.h"

#include "core/Device.h"
#include "core/DeviceTable.h"
#include "core/Port.h"
#include "transport/can/RetranslatorList.h"
#include "vexo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

// A folder of this process's own: test programs may run side by side in
// PID namespaces of their own, where process ids repeat.
static const std::string& BusFolder() {
  static std::string folder = [] {
    char tmpl[] = "/tmp/vexo-can-test-XXXXXX";
    // The atexit handler is a captureless lambda, so the path is kept in static storage it can
    // reach. If mkdtemp fails, /tmp is used and no cleanup is registered.
    static char made[sizeof tmpl];
    if (!mkdtemp(tmpl)) return std::string("/tmp");
    memcpy(made, tmpl, sizeof tmpl);
    atexit([] {  // runs after the strings are gone: plain text only
      char path[sizeof made + 8];
      // Removes only the socket files for channels 1 and 2, the two that UseAdapter points at.
      for (int ch = 1; ch <= 2; ch++) {
        snprintf(path, sizeof path, "%s/bus%d", made, ch);
        unlink(path);
      }
      rmdir(made);
    });
    return std::string(made);
  }();
  return folder;
}

std::string BusPath(int channel) { return BusFolder() + "/bus" + std::to_string(channel); }

std::string AdapterPath(const char* variant) { return std::string(SLMCP_DIR) + "/" + variant; }

void UseAdapter(const char* variant) {
  setenv("VEXO_SLMCP_LIBRARY", AdapterPath(variant).c_str(), 1);
  setenv("SLMCP_BUS1", BusPath(1).c_str(), 1);
  setenv("SLMCP_BUS2", BusPath(2).c_str(), 1);
}

Collector::Collector(int type, int address, int slot)
    : request_(PendingRequests.Register(type, address, this, slot)) {}

Collector::~Collector() { PendingRequests.Remove(request_); }

void Collector::OnData(int slot, int address, double value, const unsigned char*, int) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    replies_.push_back({slot, address, value});
  }
  // Notifies after the lock is released, so woken waiters do not block on it straight away.
  cv_.notify_all();
}

bool Collector::WaitFor(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(mutex_);
  // False if fewer than n replies have arrived when the timeout ends.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return replies_.size() >= n; });
}

std::vector<Collector::Reply> Collector::Replies() {
  std::lock_guard<std::mutex> g(mutex_);
  // Returns a copy, so callers can read it without holding the lock.
  return replies_;
}

void ProbeNode::OnFrame(CanBus&, const CANPacket& frame) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    frames_.push_back(frame);
  }
  cv_.notify_all();
}

std::vector<CANPacket> ProbeNode::Frames() {
  std::lock_guard<std::mutex> g(mutex_);
  return frames_;
}

bool ProbeNode::WaitFrames(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(mutex_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= n; });
}

CANPacket MakeFrame(uint32_t id, std::vector<uint8_t> data, uint8_t flags) {
  CANPacket f;
  memset(&f, 0, sizeof f);
  f.id = id;
  f.len = uint8_t(data.size());
  // Copies at most 8 bytes. The memset above zeroes the unused part of the frame.
  if (!data.empty()) memcpy(f.data, data.data(), data.size() < 8 ? data.size() : 8);
  f.flags = flags;
  return f;
}

std::string PortNameOf(int handle) {
  Device* d = DeviceTable::Get(handle);
  return d && d->port ? d->port->name : "<none>";
}

int HandleOf(const std::string& portName) {
  // Handles are looked up from 1 to 16. The first one whose port has the name wins.
  for (int h = 1; h <= 16; h++)
    if (PortNameOf(h) == portName) return h;
  return -1;
}

void RetireLibrary() {
  DeviceTable::RetireAll();
  Retranslators.Clear();
  CloseParser();
  unsetenv("VEXO_TTY_CLASS_DIR");
  unsetenv("VEXO_DEV_DIR");
  unsetenv("VEXO_DEVICE_DIR");
}
