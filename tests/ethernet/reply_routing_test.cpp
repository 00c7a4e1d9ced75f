// Reply routing over TCP, through the exports, while a host thread reads
// the connection itself (the cases: tests/support/ReplyRoutingCases.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/DeviceTable.h"
#include "tests/ethernet/NetFixture.h"
#include "tests/support/ReplyRoutingCases.h"

namespace {

using Body = std::vector<uint8_t>;

class EthernetReplyRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    setenv("VEXO_DEVICE_DIR", kFixtureDir.c_str(), 1);
    // Clears devices left by an earlier test before this one adds its own.
    DeviceTable::RetireAll();
    drive = std::make_unique<EthDrive>("d1", "10.77.0.21");
    ASSERT_TRUE(drive->model.LoadDescription(kFixtureDir + "/tree.dev"));
    ASSERT_TRUE(drive->Start(true, false));
    AddDevice("10.77.0.21");
    ASSERT_EQ(OpenPort(1), VEXO_OK);
    ASSERT_TRUE(drive->tcp.WaitAccepted(1, 5000));
  }
  void TearDown() override { DeviceTable::RetireAll(); }
  bool Send(const Body& message) { return drive->tcp.SendMessage(message); }
  const std::string kFixtureDir = std::string(VEXO_FIXTURES) + "/ethernet";
  // gain at 0x0123, ip3 at 0x0003; whole messages, checksum last.
  routing::Link Wire() {
    // The Link carries the drive model, the gain and ip3 addresses, and a callback that sends the
    // fixed reply for each Reply a shared case asks for; any other value returns false without
    // sending.
    return {&drive->model, 0x0123, 0x0003, [this](routing::Reply r) {
              switch (r) {
                case routing::UnaskedIp3Is111: return Send({0x15, 0x06, 0x00, 0x03, 0x6F, 0x00, 0x7F});
                case routing::GainIs1234: return Send({0x15, 0x06, 0x01, 0x23, 0xD2, 0x04, 0xE7});
                case routing::Ip3Is222: return Send({0x15, 0x06, 0x00, 0x03, 0xDE, 0x00, 0xCE});
                // Unlike the three 16-bit replies above, this one carries four value bytes before
                // its check byte.
                case routing::WaitStep9: return Send({0x15, 0x0F, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x13});
              }
              return false;
            }};
  }
  std::unique_ptr<EthDrive> drive;
};

TEST_F(EthernetReplyRouting, AnUnaskedReplyNeverAnswersALaterRead) {
  routing::AnUnaskedReplyNeverAnswersALaterRead(Wire(), 150);
}

TEST_F(EthernetReplyRouting, EventsAndOtherAnswersDoNotWaitForAnUnansweredRead) {
  routing::EventsAndOtherAnswersDoNotWaitForAnUnansweredRead(Wire());
}

TEST_F(EthernetReplyRouting, AReadOfAStreamedParameterFeedsTheStreamOnTheReceiveThread) {
  routing::AReadOfAStreamedParameterFeedsTheStreamOnTheReceiveThread(Wire());
}

}  // namespace
