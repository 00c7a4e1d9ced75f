// Reply routing over the serial link, through the exports, while a host
// thread reads the line itself (the cases: tests/support/ReplyRoutingCases.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/discovery/SerialDriveFixture.h"
#include "tests/support/ReplyRoutingCases.h"

namespace {

using Body = std::vector<uint8_t>;

class SerialReplyRouting : public SerialDriveFixture {
 protected:
  void SetUp() override {
    SerialDriveFixture::SetUp();
    drive = &AddDrive();
    ASSERT_EQ(EnumDevices(false), 1);
  }
  bool Send(uint8_t type, const Body& body) { return drives.back().line->SendFrame(type, body.data(), body.size()); }
  // gain at 0x0103, ip3 at 0x0030; each frame's type, then its body.
  routing::Link Wire() {
    return {drive, 0x0103, 0x0030, [this](routing::Reply r) {
              switch (r) {
                case routing::UnaskedIp3Is111: return Send(6, {0x00, 0x30, 0x6F, 0x00});
                case routing::GainIs1234: return Send(6, {0x01, 0x03, 0xD2, 0x04});
                case routing::Ip3Is222: return Send(6, {0x00, 0x30, 0xDE, 0x00});
                case routing::WaitStep9: return Send(15, {0x00, 0x00, 0x09, 0x00, 0x00, 0x00});
              }
              return false;
            }};
  }
  sim::DriveModel* drive = nullptr;
};

TEST_F(SerialReplyRouting, AnUnaskedReplyNeverAnswersALaterRead) {
  routing::AnUnaskedReplyNeverAnswersALaterRead(Wire(), 80);
}

TEST_F(SerialReplyRouting, EventsAndOtherAnswersDoNotWaitForAnUnansweredRead) {
  routing::EventsAndOtherAnswersDoNotWaitForAnUnansweredRead(Wire());
}

TEST_F(SerialReplyRouting, AReadOfAStreamedParameterFeedsTheStreamOnTheReceiveThread) {
  routing::AReadOfAStreamedParameterFeedsTheStreamOnTheReceiveThread(Wire());
}

}  // namespace
