/*
 * Builds a serial-port list from the tty class folder: the entries are read, sorted in natural
 * order, and each one with a driver link becomes a name/data pair. EnumValue then hands the pairs
 * out by index into caller buffers. Open must run first, since EnumValue only reads values_.
 */
#include "platform/SerialPortList.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {
// Names compare with their digit runs as numbers: ttyUSB2 < ttyUSB10.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie]))) ie++;
      while (je < b.size() && isdigit(static_cast<unsigned char>(b[je]))) je++;
      std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      // All zeros make find_first_not_of return npos; the min clamps it, so "000" becomes empty
      // and equals "0".
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      // Digit runs compare by length first: "2" against "10" is 1 digit against 2, so ttyUSB2
      // sorts first.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      i++;
      j++;
    }
  }
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  // Names equal by value, such as tty01 and tty1, fall back to plain order, so the sort stays
  // strict.
  return a < b;
}

// The driver of a tty: the last part of the target of device/driver.
bool DriverOf(const std::string& classDir, const std::string& tty, std::string* driver) {
  std::string link = classDir + "/" + tty + "/device/driver";
  char target[4096];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  std::string t(target);
  while (!t.empty() && t.back() == '/') t.pop_back();
  size_t slash = t.rfind('/');
  *driver = slash == std::string::npos ? t : t.substr(slash + 1);
  return !driver->empty();
}
}  // namespace

std::string SerialPortList::ClassDir() {
  const char* dir = getenv("VEXO_TTY_CLASS_DIR");
  return dir && *dir ? dir : "/sys/class/tty";
}

bool SerialPortList::Open() {
  values_.clear();
  std::string classDir = ClassDir();
  DIR* dir = opendir(classDir.c_str());
  if (!dir) return false;
  std::vector<std::string> ttys;
  while (dirent* e = readdir(dir)) {
    // Skips ".", ".." and any hidden entry.
    if (e->d_name[0] == '.') continue;
    ttys.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(ttys.begin(), ttys.end(), NaturalLess);
  std::map<std::string, int> perDriver;
  for (const std::string& tty : ttys) {
    std::string driver;
    if (!DriverOf(classDir, tty, &driver)) continue;
    // The post-increment yields the count before this port, so the first port of a driver gets 0.
    int n = perDriver[driver]++;
    std::string stem = driver == "cp210x" ? "Silabser" : driver;
    values_.push_back({"\\Device\\" + stem + std::to_string(n), tty});
  }
  return true;
}

SerialPortList::EnumResult SerialPortList::EnumValue(int index, char* name, unsigned* nameLen, char* data,
                                                     unsigned* dataLen) const {
  if (index < 0 || size_t(index) >= values_.size()) return NoMoreItems;
  const Value& v = values_[size_t(index)];
  if (!name || !nameLen || !data || !dataLen) return MoreData;
  // Both sizes must include the terminating zero: "\Device\Silabser0" (17 characters) needs
  // *nameLen of at least 18. On MoreData the lengths are left unchanged.
  if (v.name.size() + 1 > *nameLen || v.data.size() + 1 > *dataLen) return MoreData;
  memcpy(name, v.name.c_str(), v.name.size() + 1);
  memcpy(data, v.data.c_str(), v.data.size() + 1);
  *nameLen = unsigned(v.name.size());
  *dataLen = unsigned(v.data.size() + 1);
  return Ok;
}
