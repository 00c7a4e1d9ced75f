#pragma once
// Presents pseudo-terminals as USB-serial ports to the library's port list:
// a stand-in for /sys/class/tty and /dev in a folder of our own.
//
//   <root>/class/tty/<name>/device/driver -> <root>/drivers/<driver>
//   <root>/dev/<name>                     -> the pty slave (/dev/pts/N)
//
// The library reads them through VEXO_TTY_CLASS_DIR=<root>/class/tty and
// VEXO_DEV_DIR=<root>/dev. Used from one thread (set-up of a test or of
// vexo-sim); no locks.

#include <string>
#include <vector>

namespace sim {

class FakeSerialTree {
 public:
  // root: created when missing; empty: a fresh folder under $TMPDIR (or /tmp).
  explicit FakeSerialTree(const std::string& root = std::string());
  // Removes the entries it made (and the folder when it made it).
  ~FakeSerialTree();
  FakeSerialTree(const FakeSerialTree&) = delete;
  FakeSerialTree& operator=(const FakeSerialTree&) = delete;

  bool Ok() const { return ok; }
  // Lists slavePath as port `name` (e.g. ttyUSB0) bound to `driver`
  // (cp210x: a port the scan probes). False on a file-system error.
  bool Add(const std::string& name, const std::string& slavePath, const std::string& driver = "cp210x");
  const std::string& Root() const { return root; }
  std::string TtyClassDir() const { return root + "/class/tty"; }
  std::string DevDir() const { return root + "/dev"; }

 private:
  std::string root;
  bool ownsRoot = false;
  bool ok = false;
  std::vector<std::string> made;  // paths to remove, deepest last
};

}  // namespace sim
