#pragma once
#include "core/DriveCommand.h"

// Whether a reply of this type may carry this many bytes after its type
// byte (address and value, as every link orders them). The replies the
// library waits for carry an address and a 16- or 32-bit value (4 or 6
// bytes); a wait-step event and a program-word confirmation may also come as
// the type alone. Links drop a reply that does not fit, so noise on a line
// never becomes a value. A type the library never waits for is not judged.
inline bool ReplyLengthFits(int type, int payload) {
  const bool addressAndValue = payload == 4 || payload == 6;
  switch (type) {
    case DriveCommand::Value:
    case DriveCommand::ProgramData:
      return addressAndValue;
    case DriveCommand::ProgramWordConfirmed:
    case DriveCommand::WaitStep:
      return addressAndValue || payload == 0;
    default:
      return payload >= 0;
  }
}
