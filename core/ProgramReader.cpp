/*
 * Receives a program read one reply at a time: the first reply is the header and each later one a
 * word. While words are missing, it asks the port for the next from inside the dispatch, and it
 * sets done once all have come or the header announced none.
 */
#include "core/ProgramReader.h"

#include "core/Device.h"
#include "core/DriveCommand.h"
#include "core/Port.h"

ProgramReader::ProgramReader(Device* d) : device(d) {}

void ProgramReader::Reset() {
  // 255 means the header is still awaited.
  expected = 255;
  count = 0;
  done = 0;
}

void ProgramReader::OnData(int, int, double value, const unsigned char*, int) {
  // NaN and out-of-range values become 0 instead of an undefined conversion.
  int v = value >= -2147483648.0 && value <= 2147483647.0 ? int(value) : 0;
  if (expected == 255) {
    // For example, header 0x0305 gives expected 5 and info 3.
    expected = v & 0xFF;
    info = (v >> 8) & 0xFF;
  } else {
    int n = count;
    // A faulty drive may send more words than it announced: keep to the array.
    if (n < Capacity) {
      words[n] = uint16_t(v & 0xFFFF);
      count = n + 1;
    }
  }
  if (expected == 0) {
    done = 1;
  } else if (count < expected) {
    // This runs on the receive thread, inside the dispatch of the reply just taken.
    if (device && device->port) device->port->SendCommand(DriveCommand::ProgramRead);
  } else {
    done = 1;
  }
}
