/*
 * Connects a master without an adapter to an in-process answer: each frame the master sends is
 * copied into a mutex-guarded record, passed to an answer function, and a non-empty reply is fed
 * back into the master on the same thread. SimSegmentLoop builds one drive model per slave, a
 * simulated segment over them, and a FrameLoop answered by that segment. MailboxWrites and
 * Returned read and rebuild frames at fixed offsets.
 */
#include "tests/ethercat/SegmentLoop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

FrameLoop::FrameLoop(Answer answer) : answer_(std::move(answer)) {
  master.SetFrameSink([this](const uint8_t* frame, int length) {
    std::vector<uint8_t> f(frame, frame + length);
    {
      std::lock_guard<std::mutex> g(mutex_);
      sent_.push_back(f);
    }
    // The lock is already released here, so Sent on other threads is not held up by the answer,
    // and a send caused by feeding the reply back cannot block on this non-recursive mutex.
    std::vector<uint8_t> back = answer_(f);
    if (!back.empty()) master.OnCapturedFrame(back.data(), back.size());
  });
}

// Stops the mailbox thread before answer_ and the record are destroyed.
FrameLoop::~FrameLoop() { master.StopThread(); }

std::vector<std::vector<uint8_t>> FrameLoop::Sent() {
  std::lock_guard<std::mutex> g(mutex_);
  return sent_;
}

void FrameLoop::ClearSent() {
  std::lock_guard<std::mutex> g(mutex_);
  sent_.clear();
}

SimSegmentLoop::SimSegmentLoop(int slaves, const std::string& description) {
  std::vector<sim::DriveModel*> raw;
  for (int i = 0; i < slaves; i++) {
    models.push_back(std::make_unique<sim::DriveModel>());
    models.back()->LoadDescription(description);
    raw.push_back(models.back().get());
  }
  segment = std::make_unique<sim::EtherCATSlaveSegment>(raw);
  sim::EtherCATSlaveSegment* s = segment.get();
  loop = std::make_unique<FrameLoop>([s](const std::vector<uint8_t>& f) { return s->Process(f.data(), f.size()); });
}

SimSegmentLoop::~SimSegmentLoop() {
  // The loop's answer holds a raw pointer to the segment, so the loop goes first, then the
  // segment, before the models it points to.
  loop.reset();
  segment.reset();
}

std::vector<std::vector<uint8_t>> MailboxWrites(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::vector<uint8_t>> out;
  // Only frames long enough for the 26 leading bytes and a 128-byte mailbox, with command 5 to
  // offset 0x1000.
  for (const auto& f : frames)
    if (f.size() >= 26 + 128 && f[16] == 5 && f[20] == 0x00 && f[21] == 0x10)
      out.emplace_back(f.begin() + 26, f.begin() + 26 + 128);
  return out;
}

std::vector<uint8_t> Returned(const std::vector<uint8_t>& sent, uint16_t wkc, const std::vector<uint8_t>& payload,
                              int adp) {
  std::vector<uint8_t> f = sent;
  // A nine-bit length from byte 22 and the low bit of byte 23, so a flag in 23's high bit is
  // ignored.
  size_t n = size_t(f[22] | (f[23] & 1) << 8);
  if (!payload.empty()) memcpy(f.data() + 26, payload.data(), std::min(n, payload.size()));
  f[26 + n] = uint8_t(wkc);
  f[27 + n] = uint8_t(wkc >> 8);
  if (adp >= 0) {
    f[18] = uint8_t(adp);
    f[19] = uint8_t(adp >> 8);
  }
  // Replaces 0xFC in the first source byte so the master takes the frame as returned, not as its
  // own.
  f[6] = 0xFE;
  return f;
}

std::string FixtureDescription() { return std::string(VEXO_FIXTURES) + "/ethernet/tree.dev"; }

std::string NewTempFile(const char* stem) {
  std::string name = testing::TempDir() + "/" + stem + "-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back(0);
  int fd = mkstemp(buf.data());
  // When mkstemp fails, the template name is returned unchanged.
  if (fd < 0) return name;
  FILE* f = fdopen(fd, "w");
  if (f) fclose(f);
  return std::string(buf.data());
}
