#pragma once

// Command bytes sent to a drive and reply types coming back. On every wire
// the address goes most significant byte first, the value least significant
// byte first; address -1 goes out as 0xFFFF.
namespace DriveCommand {
enum Command {
  StartStream = 2,
  StopStream = 4,
  Read = 5,
  WriteSave = 7,
  AddToStream = 10,
  RemoveFromStream = 11,
  ProgramWord = 12,
  ProgramRead = 13,
  PLC = 17,
  WriteNoSave = 0x13,
  FactoryReset = 25,
};
enum Reply {
  Value = 6,
  ProgramWordConfirmed = 12,
  ProgramData = 13,
  WaitStep = 15,
  RelayedCANFrame = 0x17,
};
}  // namespace DriveCommand
