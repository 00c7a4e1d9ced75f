#pragma once
#include <cstdint>

#include "core/Datagram.h"

// The serial frame: SOH, type (never stuffed), stuffed body, ETX. A body
// byte 0x01, 0x03 or 0x1A goes out as 0x1A, byte + 0x40. No length, no
// checksum: SOH and ETX alone bound a frame. Pure functions over buffers that
// the caller owns; every reader is bounded by the bytes it was given.
namespace SerialFrame {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t ESC = 0x1A;
// Types of the tunnelled CAN frames: to a gateway drive, and relayed from it.
constexpr uint8_t CANToGateway = 0x16;
constexpr uint8_t CANFromGateway = 0x17;
// The longest frame the protocol has: a relayed CAN frame with 8 data bytes,
// every body byte stuffed; also the size of Datagram::raw.
constexpr int MaxCANFrame = 23;
// The longest command frame: 32-bit value, every body byte stuffed.
constexpr int MaxCommandFrame = 15;
// The receive buffer of a serial link.
constexpr int ReceiveBufferSize = 65536;

// Writes the low 8 bits of b stuffed at cursor; advances it by 1 or 2.
void PutEscaped(uint8_t*& cursor, int b);

// The next body byte, unstuffed, from [cursor, end). At SOH, ETX or end it
// returns 0 and leaves the cursor. 0x1A x gives x - 0x40 and advances by 2;
// a 0x1A right before SOH, ETX or end is a corrupt last byte: it gives 0 and
// the cursor stops at what follows it, so no read passes the frame's end.
int GetUnescaped(const uint8_t*& cursor, const uint8_t* end);

// Fields of one frame of `length` bytes (SOH first).
void FrameType(const uint8_t* frame, int length, Datagram* out);
// Address, most significant byte first: 0 to 65535.
void FrameAddress(const uint8_t* frame, int length, int* out);
// Value, least significant first: two bytes sign-extended, four as they
// are, three with a zero top byte, one as it is, none 0.
void FrameValue(const uint8_t* frame, int length, int* out);

// Takes the first complete frame out of buffer[0, *count) into out and moves
// what follows it to the front. Bytes before the first SOH and frames cut
// short by a new SOH are dropped; a partial frame moves to the front and
// waits. A frame whose body does not fit its type (ReplyLengthFits; a
// relayed CAN frame: identifier and 0 to 8 data bytes, at most MaxCANFrame
// in all) or holds a stuffed pair that stands for no stuffed byte is noise
// and dropped. False when no frame is complete.
bool ExtractFrame(uint8_t* buffer, int* count, Datagram* out);

// Room left behind buffer[0, *count) for the next read. A partial frame that
// has filled the whole buffer can never complete: it is dropped first.
int ReceiveRoom(int* count, int capacity);

}  // namespace SerialFrame
