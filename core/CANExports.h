#pragma once

class VDispatcherCAN;

// The two local adapter channels (entry 0: channel 1); null until set up.
extern VDispatcherCAN* CANChannels[2];

extern "C" int SetCANBaudRate(int kbit, bool alsoDrives);
