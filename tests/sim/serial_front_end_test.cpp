// The serial front end on a real pseudo-terminal, driven from the slave side
// as the library would drive it (raw mode first).
#include "sim/SerialFrontEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

class SerialFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model.LoadDescriptionText(
        "NAME=gain\nADDR=0x103\nSERVICE=0\nREADONLY=0\nBITS=16\nSTEP=0\nMACROS=0\n"
        "NAME=pos\nADDR=0x200\nSERVICE=1\nREADONLY=0\nBITS=32\nSTEP=16\nMACROS=0\n");
    ASSERT_TRUE(fe.Start());
    slave = open(fe.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    SetLine(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  }
  // What the library sets: 115200 baud, 8 data bits, 2 stop bits, raw.
  static void SetLine(termios* t) {
    cfmakeraw(t);
    cfsetispeed(t, B115200);
    cfsetospeed(t, B115200);
    t->c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    t->c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
  }
  void TearDown() override {
    if (slave >= 0) close(slave);
    fe.Stop();
  }
  void Send(const Bytes& b) { ASSERT_EQ(write(slave, b.data(), b.size()), ssize_t(b.size())); }
  // Reads until `n` bytes came or `ms` passed; never more than `n` (a
  // stream may have sent more meanwhile).
  Bytes Receive(size_t n, int ms = 3000) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{slave, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t b[256];
      ssize_t k = read(slave, b, std::min(sizeof b, n - out.size()));
      if (k > 0) out.insert(out.end(), b, b + k);
    }
    return out;
  }
  sim::DriveModel model;
  sim::SerialFrontEnd fe{model};
  int slave = -1;
};

TEST_F(SerialFrontEndTest, AnswersReadsInBothWidthsAndTakesStuffedWrites) {
  model.SetValue("pos", -1.5);
  Send({0x01, 0x05, 0x02, 0x00, 0x03});
  EXPECT_EQ(Receive(9), (Bytes{0x01, 0x06, 0x02, 0x00, 0x00, 0x80, 0xFE, 0xFF, 0x03}));
  // 0x1A 0x43 is a stuffed 0x03 inside the value.
  Send({0x01, 0x07, 0x1A, 0x41, 0x1A, 0x43, 0x1A, 0x43, 0x00, 0x03});
  Send({0x01, 0x05, 0x1A, 0x41, 0x1A, 0x43, 0x03});
  EXPECT_EQ(Receive(10), (Bytes{0x01, 0x06, 0x1A, 0x41, 0x1A, 0x43, 0x1A, 0x43, 0x00, 0x03}));
}

TEST_F(SerialFrontEndTest, StreamsUntilStoppedAndSendsWaitSteps) {
  Send({0x01, 0x0A, 0x00, 0x01});  // cut short by the next SOH: dropped
  Send({0x01, 0x0A, 0x1A, 0x41, 0x1A, 0x43, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03});
  const Bytes tick = {0x01, 0x06, 0x1A, 0x41, 0x1A, 0x43, 0x00, 0x00, 0x03};
  Bytes got = Receive(3 * tick.size());
  ASSERT_EQ(got.size(), 3 * tick.size());
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(Bytes(got.begin() + 9 * i, got.begin() + 9 * (i + 1)), tick);
  EXPECT_EQ(model.StreamList(), std::vector<int>{0x103});
  Send({0x01, 0x04, 0x03});
  // Once stopped, the line falls quiet.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!Receive(1, 300).empty() && std::chrono::steady_clock::now() < end) {
  }
  EXPECT_TRUE(Receive(1, 300).empty());
  EXPECT_TRUE(model.EmitWaitStep(7));
  EXPECT_EQ(Receive(9), (Bytes{0x01, 0x0F, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03}));
}

TEST_F(SerialFrontEndTest, GatewayHookTakesCANFramesAndRelaysBack) {
  std::mutex m;
  Bytes seen;
  fe.SetCANFrameHandler([&](const uint8_t* b, size_t n) {
    std::lock_guard<std::mutex> g(m);
    seen.assign(b, b + n);
  });
  Send({0x01, 0x16, 0x42, 0x1A, 0x43, 0x05, 0x00, 0x10, 0x03});
  const uint8_t data[] = {0x06, 0x00, 0x10, 0x2C, 0x01};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    std::lock_guard<std::mutex> g(m);
    if (!seen.empty()) break;
  }
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(seen, (Bytes{0x42, 0x03, 0x05, 0x00, 0x10}));
  }
  EXPECT_TRUE(model.History().empty());  // never reached the drive model
  ASSERT_TRUE(fe.SendCANFrame(0x342, data, sizeof data));
  EXPECT_EQ(Receive(12), (Bytes{0x01, 0x17, 0x42, 0x1A, 0x43, 0x06, 0x00, 0x10, 0x2C, 0x1A, 0x41, 0x03}));
}

TEST_F(SerialFrontEndTest, MisbehavesOnRequest) {
  struct Case {
    const char* what;
    sim::Misbehaviour m;
    bool answers;
  };
  sim::Misbehaviour silent, split, late;
  silent.silent = true;
  split.splitFrames = true;
  late.delayMs = 100;
  const Case cases[] = {{"silent", silent, false}, {"split", split, true}, {"late", late, true}};
  for (const Case& c : cases) {
    model.SetMisbehaviour(c.m);
    Send({0x01, 0x05, 0x00, 0x10, 0x03});
    Bytes got = c.answers ? Receive(7) : Receive(1, 300);
    if (c.answers) {
      EXPECT_EQ(got, (Bytes{0x01, 0x06, 0x00, 0x10, 0x00, 0x00, 0x03})) << c.what;
    } else {
      EXPECT_TRUE(got.empty()) << c.what;
    }
  }
}

// A late answer goes out after its time and before the answers to the
// commands after it, while the drive's stream and a gateway's relayed frames
// go on meanwhile.
TEST_F(SerialFrontEndTest, ALateAnswerKeepsTheOrderAndHoldsNothingElseUp) {
  std::atomic<int> relayed{0};
  fe.SetCANFrameHandler([&](const uint8_t*, size_t) { relayed++; });
  model.SetValue("gain", 5);
  model.SetValue("pos", 1);
  sim::Misbehaviour mb;
  mb.poisonRead = 0x103;
  mb.lateEvery = 1;
  mb.poisonLateMs = 1500;
  model.SetPoisonReplies(mb);
  const auto start = std::chrono::steady_clock::now();
  Send({0x01, 0x05, 0x1A, 0x41, 0x1A, 0x43, 0x03});                 // read gain: late
  Send({0x01, 0x05, 0x02, 0x00, 0x03});                             // read pos: behind it
  Send({0x01, 0x16, 0x42, 0x1A, 0x43, 0x05, 0x00, 0x10, 0x03});     // relayed at once
  Send({0x01, 0x0A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x03});     // stream 0x10 (unknown: reads 0)
  Send({0x01, 0x02, 0x03});
  const Bytes tick = {0x01, 0x06, 0x00, 0x10, 0x00, 0x00, 0x03};
  EXPECT_EQ(Receive(tick.size(), 1000), tick);  // the stream runs while the answer waits
  EXPECT_EQ(relayed.load(), 1);
  Send({0x01, 0x04, 0x03});
  // Then the late answer (-31337) and after it the answer to the read of
  // pos, with the stream's ticks cut out.
  const Bytes late = {0x01, 0x06, 0x1A, 0x41, 0x1A, 0x43, 0x97, 0x85, 0x03};
  const Bytes next = {0x01, 0x06, 0x02, 0x00, 0x00, 0x00, 0x1A, 0x41, 0x00, 0x03};
  Bytes want = late;
  want.insert(want.end(), next.begin(), next.end());
  Bytes got;
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(6)) {
    Bytes b = Receive(1, 100);
    got.insert(got.end(), b.begin(), b.end());
    auto at = std::search(got.begin(), got.end(), tick.begin(), tick.end());
    if (at != got.end()) got.erase(at, at + long(tick.size()));
    if (got == want) break;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(got, want);
}

TEST_F(SerialFrontEndTest, HangUpClosesTheLine) {
  // Sent first: once told to hang up, the drive may close the line before a
  // write of the test's could reach it.
  Send({0x01, 0x05, 0x00, 0x10, 0x03});
  sim::Misbehaviour h;
  h.hangUp = true;
  model.SetMisbehaviour(h);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!fe.HungUp() && std::chrono::steady_clock::now() < end) usleep(1000);
  EXPECT_TRUE(fe.HungUp());
  pollfd p{slave, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
}

}  // namespace

namespace {

TEST_F(SerialFrontEndTest, SendsNothingWhileTheLineIsNotRaw) {
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  t.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  EXPECT_FALSE(fe.LinkReady());
  model.EmitWaitStep(1);
  EXPECT_FALSE(fe.SendFrame(0x17, nullptr, 0));
  SetLine(&t);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  EXPECT_TRUE(Receive(1, 300).empty());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!fe.LinkReady() && std::chrono::steady_clock::now() < end) usleep(1000);
  EXPECT_TRUE(fe.LinkReady());
}

// A drive answers only on a line set as the library sets it: any other
// setting is refused (and logged), and the drive answers again once the
// line is right. (A pseudo-terminal refuses parity and other character
// sizes itself, so those cannot be tried here.)
TEST_F(SerialFrontEndTest, RefusesToAnswerOnALineSetOtherwise) {
  const struct {
    const char* what;
    void (*spoil)(termios*);
  } cases[] = {
      {"9600 baud", [](termios* t) { cfsetospeed(t, B9600); cfsetispeed(t, B9600); }},
      {"one stop bit", [](termios* t) { t->c_cflag &= ~CSTOPB; }},
      {"hardware flow control", [](termios* t) { t->c_cflag |= CRTSCTS; }},
      {"software flow control", [](termios* t) { t->c_iflag |= IXON; }},
      {"canonical input", [](termios* t) { t->c_lflag |= ICANON; }},
      {"output processing", [](termios* t) { t->c_oflag |= OPOST; }},
  };
  const Bytes read = {0x01, 0x05, 0x02, 0x00, 0x03};
  const size_t reply = 9;  // pos is 32 bits wide
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    SetLine(&t);
    c.spoil(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    uint64_t rejected = fe.FramesRejected();
    Send(read);
    EXPECT_TRUE(Receive(1, 300).empty());
    EXPECT_EQ(fe.FramesRejected(), rejected + 1);
    SetLine(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    Send(read);
    EXPECT_EQ(Receive(reply).size(), reply);
  }
}

// Frames whose length or layout a drive does not expect are refused and
// logged, never half understood; the good frame after them is answered.
TEST_F(SerialFrontEndTest, RejectsFramesThatDoNotFitTheirCommand) {
  Bytes overlong = {0x01, 0x06};
  overlong.insert(overlong.end(), 70, 0x20);
  overlong.push_back(0x03);
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"read with a 16-bit value", {0x01, 0x05, 0x02, 0x00, 0x07, 0x00, 0x03}},
      {"read with a 32-bit value", {0x01, 0x05, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03}},
      {"read with one address byte", {0x01, 0x05, 0x02, 0x03}},
      {"write with three value bytes", {0x01, 0x07, 0x02, 0x00, 0x05, 0x00, 0x00, 0x03}},
      {"write without value", {0x01, 0x07, 0x02, 0x00, 0x03}},
      {"start stream with a byte", {0x01, 0x02, 0x00, 0x03}},
      {"stream list with a 16-bit value", {0x01, 0x0A, 0x02, 0x00, 0x00, 0x00, 0x03}},
      {"stuffed pair standing for no stuffed byte", {0x01, 0x05, 0x02, 0x1A, 0x50, 0x03}},
      {"escape cut off by ETX", {0x01, 0x05, 0x02, 0x00, 0x1A, 0x03}},
      {"CAN frame without identifier", {0x01, 0x16, 0x42, 0x03}},
      {"CAN frame with nine data bytes",
       {0x01, 0x16, 0x42, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x03}},
      {"longer than any frame", overlong},
  };
  int relayed = 0;
  fe.SetCANFrameHandler([&](const uint8_t*, size_t) { relayed++; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t rejected = fe.FramesRejected();
    model.ClearHistory();
    Send(c.frame);
    Send({0x01, 0x05, 0x02, 0x00, 0x03});
    EXPECT_EQ(Receive(9).size(), 9u);
    EXPECT_EQ(fe.FramesRejected(), rejected + 1);
    ASSERT_EQ(model.History().size(), 1u);
    EXPECT_EQ(model.History()[0].cmd, 5);
  }
  EXPECT_EQ(relayed, 0);
}

}  // namespace
