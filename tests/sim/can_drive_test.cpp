// The CAN drive on an in-process bus, addressed as the library addresses it.
#include "sim/CanDrive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sim/CanFrameId.h"

namespace {

// Node 0's side of the bus: records what the drives send it.
class Host : public CanBus::Node {
 public:
  void OnFrame(CanBus&, const CANPacket& f) override {
    std::lock_guard<std::mutex> g(m);
    frames.push_back(f);
    cv.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return frames.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<CANPacket> frames;
};

CANPacket Frame(int function, std::vector<uint8_t> data) {
  CANPacket f{};
  f.id = CanFrameId::Encode(function, 0, 3);
  f.len = uint8_t(data.size());
  for (size_t i = 0; i < data.size() && i < 8; i++) f.data[i] = data[i];
  return f;
}

// Frames of a length or layout the drive does not expect are rejected and
// counted; the good read after each is answered.
TEST(CanDriveTest, RejectsFramesThatDoNotFitTheirCommand) {
  CanBus bus;
  ASSERT_TRUE(bus.Start());
  Host host;
  bus.Attach(&host);
  sim::DriveModel model;
  model.AddParam({"gain", 0x0010, 0, false, false, 0, 7, 7});
  model.SetNodeNumber(3);
  CanDrive drive(bus, model);
  CANPacket nine = Frame(13, {5, 0, 0x10});
  nine.len = 9;
  const struct {
    const char* what;
    CANPacket frame;
  } cases[] = {
      {"read with one value byte", Frame(13, {5, 0, 0x10, 0})},
      {"read with one address byte", Frame(13, {5, 0})},
      {"write with three value bytes", Frame(13, {7, 0, 0x10, 1, 2, 3})},
      {"write without value", Frame(13, {7, 0, 0x10})},
      {"stream list with a 16-bit value", Frame(13, {10, 0, 0x10, 0, 0})},
      {"bare command with a byte", Frame(13, {2, 0})},
      {"empty frame", Frame(13, {})},
      {"more than 8 data bytes", nine},
      {"trajectory frame of one byte", Frame(18, {7})},
      {"trajectory frame of three bytes", Frame(18, {7, 1, 0})},
      {"unknown function", Frame(9, {5, 0, 0x10})},
  };
  size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    long rejected = drive.FramesRejected();
    model.ClearHistory();
    bus.Transmit(c.frame, &host);
    bus.Transmit(Frame(13, {5, 0, 0x10}), &host);
    ASSERT_TRUE(host.Wait(++answered));
    EXPECT_EQ(drive.FramesRejected(), rejected + 1);
    ASSERT_EQ(model.History().size(), 1u);
    EXPECT_EQ(model.History()[0].cmd, 5);
  }
  EXPECT_EQ(drive.Trajectories(1), 0);
  bus.Detach(&host);
}

}  // namespace
