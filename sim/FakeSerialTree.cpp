/*
 * Builds a throwaway folder tree of directories and symbolic links, and records in `made` every
 * path it creates itself, in the order it creates them. The destructor removes those paths newest
 * first. The constructor creates the root, or a fresh `mkdtemp` folder, and the three top folders,
 * and sets `ok` only when all of them exist. Add works only after a successful construction and
 * adds each port's folders plus two links.
 */
#include "sim/FakeSerialTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sim {

namespace {

// Only a directory this call created goes into `made`; an existing one counts as success but is
// not recorded, so the destructor leaves it in place.
bool MakeDir(const std::string& p, std::vector<std::string>* made) {
  if (mkdir(p.c_str(), 0755) == 0) {
    made->push_back(p);
    return true;
  }
  return errno == EEXIST;
}

bool Link(const std::string& target, const std::string& at, std::vector<std::string>* made) {
  // Without this, `symlink` fails with EEXIST on a leftover link.
  unlink(at.c_str());  // a stale entry of an earlier run
  if (symlink(target.c_str(), at.c_str()) != 0) return false;
  made->push_back(at);
  return true;
}

}  // namespace

FakeSerialTree::FakeSerialTree(const std::string& r) : root(r) {
  if (root.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexo-tty-XXXXXX";
    // `mkdtemp` fills in the XXXXXX in place, hence the writable buffer; on failure `ok` stays
    // false and Add refuses every port.
    if (!mkdtemp(&t[0])) return;
    root = t;
    ownsRoot = true;
  } else if (!MakeDir(root, &made)) {
    return;
  }
  // A root made by MakeDir is recorded first, so the reverse walk in the destructor removes it
  // last.
  ok = MakeDir(root + "/class", &made) && MakeDir(root + "/class/tty", &made) &&
       MakeDir(root + "/dev", &made) && MakeDir(root + "/drivers", &made);
}

FakeSerialTree::~FakeSerialTree() {
  // Newest first puts links and inner folders before their parents. `unlink` fails on a directory,
  // and `rmdir` then removes it if it is empty.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (unlink(it->c_str()) != 0) rmdir(it->c_str());
  }
  // A `mkdtemp` root is never in `made`, so it goes here, after everything inside it.
  if (ownsRoot) rmdir(root.c_str());
}

bool FakeSerialTree::Add(const std::string& name, const std::string& slavePath, const std::string& driver) {
  // A '/' in the name would reach into nested folders under class/tty and dev.
  if (!ok || name.empty() || name.find('/') != std::string::npos) return false;
  const std::string port = TtyClassDir() + "/" + name;
  // Stops at the first failure; whatever was already made stays in `made` and goes with the
  // destructor. A driver folder shared by several ports is recorded only by the Add that created
  // it.
  return MakeDir(root + "/drivers/" + driver, &made) && MakeDir(port, &made) &&
         MakeDir(port + "/device", &made) && Link(root + "/drivers/" + driver, port + "/device/driver", &made) &&
         Link(slavePath, DevDir() + "/" + name, &made);
}

}  // namespace sim
