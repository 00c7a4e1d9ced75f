#pragma once

class VDispatcherCAN;

// The two local adapter channels (entry 0: channel 1); null until set up and
// again after CloseParser. No lock: only InitParser and CloseParser change
// them, while no other export runs.
extern VDispatcherCAN* CANChannels[2];

extern "C" int SetCANBaudRate(int kbit, bool alsoDrives);
extern "C" int StartTrajectory();
extern "C" int StopTrajectory();
extern "C" int StartDumpCAN(int handle, const char* path);
extern "C" int StopDumpCAN(int handle);
