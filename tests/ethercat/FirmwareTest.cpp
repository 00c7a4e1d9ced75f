// Firmware upload over the mailbox against the simulator's slave, without a
// network: blocks, last flags, checksums, progress lines and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ethercat/PortEtherCAT.h"
#include "tests/ethercat/SegmentFixture.h"
#include "tests/ethercat/SegmentLoop.h"
#include "vexo.h"

namespace {

class FirmwareTest : public SegmentTest {
 protected:
  FirmwareTest() : SegmentTest(1, /*checkRefusals=*/true) {}
  void SetUp() override {
    SegmentTest::SetUp();
    if (HasFatalFailure()) return;
    // The port is built after the segment's own SetUp, and only if that succeeded, so a failed
    // bring-up skips the test instead of using a half-started loop.
    port = new PortEtherCAT(&seg.loop->master, 1);
    path = NewTempFile("fw");
  }
  void TearDown() override {
    SegmentTest::TearDown();
    remove(path.c_str());
  }
  // Writes a file of the given size; its whole 32-bit words, little-endian.
  std::vector<uint32_t> WriteFile(size_t bytes) {
    // Only whole 4-byte groups become expected words: 5 bytes give one word and the fifth byte is
    // dropped, and 0 or 3 bytes give none.
    std::vector<uint8_t> file = PatternBytes(bytes);
    WriteBytesFile(path, file);
    std::vector<uint32_t> words;
    for (size_t w = 0; w + 4 <= bytes; w += 4) {
      uint32_t v = 0;
      for (int b = 0; b < 4; b++) v |= uint32_t(file[w + size_t(b)]) << (8 * b);
      words.push_back(v);
    }
    return words;
  }
  // Block headers (n, last) of the data blocks and verify requests sent.
  std::vector<std::pair<int, int>> Sent(uint8_t opcode) {
    std::vector<std::pair<int, int>> out;
    // In each mailbox write, byte 12 is the opcode, byte 14 the block's word count and byte 15 its
    // last flag.
    for (const auto& m : MailboxWrites(seg.loop->Sent()))
      if (m[12] == opcode) out.push_back({m[14], m[15]});
    return out;
  }
  std::string path;
};

struct UploadCase {
  size_t bytes;
  std::vector<std::pair<int, int>> blocks;
  std::vector<std::string> lines;
};

TEST_F(FirmwareTest, UploadsBlocksWithChecksumsAndProgress) {
  // 112 bytes are 28 words, a full block, so an empty block carries the last flag; 300 bytes are
  // 75 words, sent as 28, 28 and 19, and progress reads 28/75 = 37% and 56/75 = 74%.
  const UploadCase cases[] = {
      {5, {{1, 1}}, {"Uploading", "Uploading 100%", "Verifying", "Verifying 100%", "Starting"}},
      {112,
       {{28, 0}, {0, 1}},
       {"Uploading", "Uploading 100%", "Uploading 100%", "Verifying", "Verifying 100%", "Verifying 100%", "Starting"}},
      {300,
       {{28, 0}, {28, 0}, {19, 1}},
       {"Uploading", "Uploading 37%", "Uploading 74%", "Uploading 100%", "Verifying", "Verifying 37%", "Verifying 74%",
        "Verifying 100%", "Starting"}},
  };
  // The slave keeps counting starts across cases, so the expected count grows by one per upload.
  int starts = 0;
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    seg.loop->ClearSent();
    std::vector<uint32_t> words = WriteFile(c.bytes);
    EXPECT_EQ(0, port->UploadFirmware(path.c_str()));
    // Verify requests (opcode 10) repeat the data blocks' headers (opcode 9) one for one.
    EXPECT_EQ(c.blocks, Sent(9));
    EXPECT_EQ(c.blocks, Sent(10));
    EXPECT_EQ(c.lines, TakeMessages());
    EXPECT_EQ(words, seg.segment->Slave(0).FirmwareWords());
    EXPECT_EQ(1u, Sent(13).size());
    EXPECT_EQ(++starts, seg.segment->Slave(0).FirmwareStarts());
    // The length field of each block: 16 + 4n.
    for (const auto& m : MailboxWrites(seg.loop->Sent()))
      if (m[12] == 9) {
        // The little-endian length in bytes 0 and 1 covers 16 header bytes plus the block's words;
        // 28 words give 128.
        EXPECT_EQ(16 + 4 * m[14], m[0] | m[1] << 8);
      }
  }
}

TEST_F(FirmwareTest, WrongChecksumSendsTheBlockAgainAsLast) {
  sim::SlaveMisbehaviour mis;
  mis.wrongChecksum = true;
  seg.segment->Slave(0).SetMisbehaviour(mis);
  WriteFile(300);
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->UploadFirmware(path.c_str()));
  // After the bad checksum the first block goes out again with the last flag set, and the upload
  // fails before any progress percentage or start request.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{28, 0}, {28, 1}}), Sent(9));
  EXPECT_EQ(std::vector<std::string>{"Uploading"}, TakeMessages());
  EXPECT_TRUE(Sent(13).empty());
}

TEST_F(FirmwareTest, VerifyMismatchInThirdBlockFails) {
  sim::SlaveMisbehaviour mis;
  // Block 2 counts from zero: with 400 bytes, which are 100 words, verifying reaches 28% and 56%
  // and fails on the third request.
  mis.verifyMismatchBlock = 2;
  seg.segment->Slave(0).SetMisbehaviour(mis);
  WriteFile(400);
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->UploadFirmware(path.c_str()));
  std::vector<std::string> lines = TakeMessages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("Verifying", lines[lines.size() - 3]);
  EXPECT_EQ("Verifying 28%", lines[lines.size() - 2]);
  EXPECT_EQ("Verifying 56%", lines.back());
  EXPECT_EQ(3u, Sent(10).size());
  EXPECT_TRUE(Sent(13).empty());
}

TEST_F(FirmwareTest, MissingOrEmptyFileSendsNothing) {
  // A missing file and a file without a whole word both fail before any mailbox write or message.
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->UploadFirmware("/nonexistent/firmware.bin"));
  WriteFile(0);
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->UploadFirmware(path.c_str()));
  WriteFile(3);
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->UploadFirmware(path.c_str()));
  EXPECT_TRUE(TakeMessages().empty());
  EXPECT_TRUE(MailboxWrites(seg.loop->Sent()).empty());
}

// A mailbox read that fails counts as a failed acknowledgement, never as a
// comparison with the previous answer.
TEST_F(FirmwareTest, FailedMailboxReadFailsTheUpload) {
  WriteFile(200);
  sim::SlaveMisbehaviour mis;
  // This misbehaviour makes the slave's mailbox read fail, so the first acknowledgement is never
  // read.
  mis.wkcZeroAdo = 0x1400;
  seg.segment->Slave(0).SetMisbehaviour(mis);
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->UploadFirmware(path.c_str()));
  EXPECT_EQ(std::vector<std::string>{"Uploading"}, TakeMessages());
}

TEST_F(FirmwareTest, SlaveThatNeverFillsItsMailboxEndsTheUpload) {
  WriteFile(20);
  sim::SlaveMisbehaviour mis;
  mis.sm1NeverFills = true;
  seg.segment->Slave(0).SetMisbehaviour(mis);
  // The upload ends with a transport error instead of waiting forever for the reply.
  EXPECT_EQ(VEXO_ERR_TRANSPORT, port->UploadFirmware(path.c_str()));
}

}  // namespace
