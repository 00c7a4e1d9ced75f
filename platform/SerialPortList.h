#pragma once
#include <string>
#include <vector>

// The serial ports of the machine, listed as the registry key
// "HARDWARE\\DEVICEMAP\\SERIALCOMM" lists them: one value per port, the
// value name naming the port's driver and the data naming the port.
//
// Every tty of the class folder ($VEXO_TTY_CLASS_DIR, default
// /sys/class/tty) that has a "device/driver" link is a port. A port of the
// cp210x driver is listed as "\Device\Silabser<n>", any other as
// "\Device\<driver><n>", n counting from 0 per driver in the order of the
// port names (ttyUSB2 before ttyUSB10). The data is the port name, such as
// "ttyUSB0", which SerialPort opens.
//
// Threads: none of its own; a list is read and used by one thread.
class SerialPortList {
 public:
  struct Value {
    std::string name;  // e.g. "\Device\Silabser0"
    std::string data;  // e.g. "ttyUSB0"
  };
  enum EnumResult { Ok = 0, MoreData = 234, NoMoreItems = 259 };

  static std::string ClassDir();

  // Reads the class folder; false when it cannot be read (the key is missing).
  bool Open();
  const std::vector<Value>& Values() const { return values_; }

  // Value `index` into the caller's buffers, as a registry enumeration
  // gives it: on entry *nameLen and *dataLen are the buffers' sizes; on Ok
  // they hold the lengths written (name without, data with its terminating
  // zero). MoreData when a buffer is too small, NoMoreItems past the end.
  EnumResult EnumValue(int index, char* name, unsigned* nameLen, char* data, unsigned* dataLen) const;

 private:
  std::vector<Value> values_;
};
