#pragma once

// The CAN steps of set-up and tear-down.
// InitParser: loads the adapter library and, when it binds, makes adapter
// channels 1 and 2 (each stays in CANChannels whether it opened or not).
void SetUpCANChannels();
// CloseParser: cuts the CAN-node ports of the device table loose from the
// two channels (they answer -703 until the next set-up), deletes the
// channels and unloads the library; returns what unloading returns.
int TearDownCANChannels();
