// vexo-sim: simulated drives for the demo, tests and benchmarks.
//
// Each front end has its section: an entry in kOptions (the options it takes)
// and a Start function called from main in order. To add a front end, add
// its fields to Config, its options to kOptions and its Start call to main.
//
// Threads: main parses, starts the front ends (each runs its own threads)
// and then waits for SIGINT or SIGTERM, which are blocked in every thread and
// taken with sigwait; then it stops the front ends in reverse order.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "sim/CanBus.h"
#include "sim/CanDrive.h"
#include "sim/CanGateway.h"
#include "sim/DriveModel.h"
#include "sim/EtherCATSlaveSegment.h"
#include "sim/EthernetFrontEnd.h"
#include "sim/FakeSerialTree.h"
#include "sim/SerialFrontEnd.h"
#include "sim/TransportServer.h"
#include "sim/UdpResponder.h"

namespace {

// Filled only by the option lambdas in kOptions and read by the Start functions; each default here
// is what a run without that option gets.
struct Config {
  std::string description;     // description file for every drive
  int streamMs = 10;           // stream period of every drive
  int streamBurst = 1;         // rounds of the stream list per period
  std::string statsFile;       // written on SIGUSR2: what was streamed
  // serial drives: one flag per drive, true for a gateway drive
  std::vector<bool> serialGateway;
  int serialSilent = 0;        // further serial drives that never answer
  sim::Misbehaviour serialMis; // how every answering serial drive misbehaves
  std::string ttyRoot;         // folder for the fake tty class and dev folders
  std::string portPrefix = "ttyUSB";
  std::string envFile;         // written once every drive is up
  // CAN: node numbers on the two adapter buses and behind each serial gateway
  std::vector<int> canNodes[2];
  std::string canBus[2];       // socket paths (default /tmp/slmcp-bus1, -bus2)
  std::vector<int> gatewayNodes;
  // Ethernet: one drive per process, in a drive namespace of its own
  std::string ethernetAddress;  // announced in discovery answers
  bool ethernetGateway = false;
  std::vector<int> ethernetGatewayNodes;
  // Transport server: runs when `remote` is set
  bool remote = false;
  // Filled directly by the --remote-* options. StartRemote adds the name, description, stream
  // period and poison before it starts the server.
  TransportServer::Options remoteOptions;
  // EtherCAT: a segment of slaves on one interface (the far end of a veth pair)
  int ecatSlaves = 0;
  std::string ecatInterface = "eth0";
  int ecatLoss = 0;
  // One entry per slave position, indexed by K-1 from the --ecat-* options. Entries above the
  // --ecat count are never applied.
  std::vector<sim::SlaveMisbehaviour> ecatMis = std::vector<sim::SlaveMisbehaviour>(64);
  // Poison replies of every serial, Ethernet and CAN drive (not the EtherCAT
  // slaves); only the poison fields count.
  sim::Misbehaviour poison;
};

// apply gets the option's argument, or an empty string for a flag, and returns false to reject the
// value.
struct OptionSpec {
  const char* name;
  const char* arg;  // null: a flag
  const char* help;
  std::function<bool(Config&, const char*)> apply;
};

bool ToInt(const char* s, int lo, int hi, int* out, int base = 10) {
  char* end = nullptr;
  long v = strtol(s, &end, base);
  // strtol skips leading white space and accepts a sign. An empty string, trailing characters or a
  // value outside lo..hi fail: "128" with 1..127 fails, and so does "12x". On failure out is left
  // untouched.
  if (!*s || *end || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

// A parameter address, 0 to 0xFFFF, decimal or 0x hex (a leading 0 is no
// octal).
bool ToAddress(const char* s, int* out) {
  // Only a 0x or 0X prefix selects hex. "0x1F" parses "1F" in base 16 to 31, "010" is decimal 10,
  // and a bare "0x" leaves an empty string, which ToInt rejects.
  const bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  return ToInt(hex ? s + 2 : s, 0, 0xFFFF, out, hex ? 16 : 10);
}

// "a,b,c": the fields between commas (one empty field for "").
std::vector<std::string> SplitCommas(const char* s) {
  std::vector<std::string> fields;
  std::string text(s);
  // Every comma ends a field, so "5,,3" gives "5", "" and "3", and a trailing comma adds a final
  // empty field.
  for (size_t at = 0;;) {
    size_t comma = text.find(',', at);
    fields.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return fields;
    at = comma + 1;
  }
}

// "5,1,3": node numbers 1 to 127.
bool ToNodes(const char* s, std::vector<int>* out) {
  // Appends to out, so a repeated option such as --can1 adds to the earlier nodes. One empty or
  // bad field fails the whole value, and duplicate numbers are kept.
  for (const std::string& field : SplitCommas(s)) {
    int n;
    if (!ToInt(field.c_str(), 1, 127, &n)) return false;
    out->push_back(n);
  }
  return !out->empty();
}

// "K" or "K:N": slave position K (1 to 64) and an optional number.
bool ToSlave(const char* s, int* k, int* n) {
  std::string text(s);
  size_t colon = text.find(':');
  if (!ToInt(text.substr(0, colon).c_str(), 1, 64, k)) return false;
  // Without a colon, only a caller that wants no number succeeds: "3" works for --ecat-stuck-init
  // but not for --ecat-wkc0.
  if (colon == std::string::npos) return n == nullptr;
  // With a colon the number is required, so "2:100" gives k 2 and n 100. A colon where no number
  // is wanted fails.
  return n && ToInt(text.substr(colon + 1).c_str(), 0, 65535, n);
}

// An option that switches one slave's misbehaviour.
template <class Apply>
std::function<bool(Config&, const char*)> SlaveSwitch(bool withNumber, Apply apply) {
  // The returned lambda parses K, or K:N when withNumber is set, and hands the slave's entry and N
  // to apply (N is 0 without a number).
  return [withNumber, apply](Config& c, const char* a) {
    int k = 0, n = 0;
    if (!ToSlave(a, &k, withNumber ? &n : nullptr)) return false;
    // K is 1 to 64, so k-1 always indexes one of the 64 entries of ecatMis.
    apply(c.ecatMis[size_t(k - 1)], n);
    return true;
  };
}

// Parse scans this list for an exact name match, and Usage prints it in this order. If two entries
// shared a name, the later one would win.
const std::vector<OptionSpec> kOptions = {
    {"--description", "FILE", "description file (tree*.dev) of every drive; without one the drives know no parameter (reads give 0, writes are not kept)",
     [](Config& c, const char* a) { c.description = a; return true; }},
    {"--stream-ms", "MS", "stream period of every drive (default 10)",
     [](Config& c, const char* a) { return ToInt(a, 1, 60000, &c.streamMs); }},
    {"--stream-burst", "N", "every drive sends its stream list N times per period (default 1)",
     [](Config& c, const char* a) { return ToInt(a, 1, 1000, &c.streamBurst); }},
    {"--stats-file", "FILE",
     "on SIGUSR2 write \"stream_sent N\" (stream replies the Ethernet drive sent) and \"cpu_us N\" (the simulator's CPU time) here",
     [](Config& c, const char* a) { c.statsFile = a; return true; }},
    // serial front end
    {"--serial", "N", "N serial drives on pseudo-terminals",
     [](Config& c, const char* a) {
       int n;
       if (!ToInt(a, 0, 64, &n)) return false;
       // Appends N ordinary drives, so the command-line order of --serial and --serial-gateway
       // fixes the port numbers. For example, "--serial 2 --serial-gateway" puts drives on ports 0
       // and 1 and a gateway on port 2.
       c.serialGateway.insert(c.serialGateway.end(), size_t(n), false);
       return true;
     }},
    {"--serial-gateway", nullptr, "one more serial drive that is a gateway (\"ip16\" reads 2)",
     [](Config& c, const char*) { c.serialGateway.push_back(true); return true; }},
    {"--serial-silent", "N", "N more serial drives that never answer",
     [](Config& c, const char* a) { return ToInt(a, 0, 64, &c.serialSilent); }},
    {"--serial-delay", "MS", "serial drives hold every reply this long",
     [](Config& c, const char* a) { return ToInt(a, 0, 60000, &c.serialMis.delayMs); }},
    {"--serial-drop", "N", "serial drives never send every N-th reply",
     [](Config& c, const char* a) { return ToInt(a, 0, 1000000, &c.serialMis.dropEvery); }},
    {"--serial-corrupt", "N", "serial drives garble every N-th reply",
     [](Config& c, const char* a) { return ToInt(a, 0, 1000000, &c.serialMis.corruptEvery); }},
    {"--serial-split", nullptr, "serial drives write every frame in two pieces",
     [](Config& c, const char*) { c.serialMis.splitFrames = true; return true; }},
    {"--tty-root", "DIR", "folder for the fake tty class and dev folders (default: a new temporary one)",
     [](Config& c, const char* a) { c.ttyRoot = a; return true; }},
    {"--port-prefix", "NAME", "serial port names, numbered from 0 (default ttyUSB)",
     [](Config& c, const char* a) { c.portPrefix = a; return *a != 0; }},
    // CAN buses
    {"--can1", "NODES", "CAN drives with these node numbers (e.g. 5,1,3) on the bus of adapter channel 1",
     [](Config& c, const char* a) { return ToNodes(a, &c.canNodes[0]); }},
    {"--can2", "NODES", "the same on the bus of adapter channel 2",
     [](Config& c, const char* a) { return ToNodes(a, &c.canNodes[1]); }},
    {"--can-bus1", "PATH", "socket of the channel-1 bus (default /tmp/slmcp-bus1; the library's SLMCP_BUS1)",
     [](Config& c, const char* a) { c.canBus[0] = a; return *a != 0; }},
    {"--can-bus2", "PATH", "socket of the channel-2 bus (default /tmp/slmcp-bus2; SLMCP_BUS2)",
     [](Config& c, const char* a) { c.canBus[1] = a; return *a != 0; }},
    {"--gateway-nodes", "NODES", "CAN drives (nodes 1 to 7) on the bus behind every serial gateway drive",
     [](Config& c, const char* a) { return ToNodes(a, &c.gatewayNodes); }},
    // Ethernet front end
    {"--ethernet", "ADDRESS",
     "an Ethernet drive on TCP 50023 answering discovery (UDP 50024) with ADDRESS; "
     "run it in a drive namespace: scripts/netns-run --drive '... --ethernet $VEXO_DRIVE_ADDRESS'",
     [](Config& c, const char* a) {
       c.ethernetAddress = a;
       // Pack yields 0xFFFFFFFF for an address inet_addr cannot parse, and that rejects the
       // option.
       return sim::UdpResponder::Pack(a) != 0xFFFFFFFFu;
     }},
    {"--ethernet-gateway", "NODES", "the Ethernet drive is a gateway with CAN drives of these node numbers on its bus",
     [](Config& c, const char* a) {
       c.ethernetGateway = true;
       return ToNodes(a, &c.ethernetGatewayNodes);
     }},
    // transport server (run it inside scripts/remote-env)
    {"--remote", nullptr, "run a transport server (omniORB, bound in omniNames on port 3000, announced by Avahi)",
     [](Config& c, const char*) { c.remote = true; return true; }},
    {"--remote-channel", "NODES", "one more server channel with CAN drives of these node numbers (\"none\": none)",
     [](Config& c, const char* a) {
       c.remote = true;
       std::vector<int> nodes;
       // "none" pushes an empty node list, which gives a channel with no drives. Any other value
       // must be a valid node list.
       if (strcmp(a, "none") != 0 && !ToNodes(a, &nodes)) return false;
       c.remoteOptions.channels.push_back(nodes);
       return true;
     }},
    {"--remote-empty-channels", "N", "N more server channels without drives",
     [](Config& c, const char* a) {
       int n;
       if (!ToInt(a, 0, 1000, &n)) return false;
       // Any count, even 0, turns the transport server on.
       c.remote = true;
       c.remoteOptions.channels.insert(c.remoteOptions.channels.end(), size_t(n), std::vector<int>());
       return true;
     }},
    {"--remote-name", "NAME", "announced name (default $VEXO_REMOTE_HOST, else the host name)",
     [](Config& c, const char* a) { c.remoteOptions.name = a; return *a != 0; }},
    {"--remote-hang", nullptr, "the server accepts every call and never answers (SIGUSR1 does this at run time)",
     [](Config& c, const char*) { c.remoteOptions.hang = true; return true; }},
    {"--remote-no-naming", nullptr, "no naming entry (an existing one is removed)",
     [](Config& c, const char*) { c.remoteOptions.noNaming = true; return true; }},
    {"--remote-other-object", nullptr, "another object than the server under the naming entry",
     [](Config& c, const char*) { c.remoteOptions.otherObject = true; return true; }},
    {"--remote-long-messages", nullptr, "every message read announces a length of 200",
     [](Config& c, const char*) { c.remoteOptions.longMessages = true; return true; }},
    {"--remote-burst", "N", "a frame of function 20 from the host queues N replies for the next Read",
     [](Config& c, const char* a) { return ToInt(a, 0, 100000, &c.remoteOptions.burst); }},
    {"--remote-reply-delay", "MS", "the server hands every frame of its drives to Read only MS after it came",
     [](Config& c, const char* a) { return ToInt(a, 0, 60000, &c.remoteOptions.replyDelayMs); }},
    // EtherCAT slave segment
    {"--ecat", "N", "N EtherCAT slaves on the interface of --ecat-if (run it in the segment's namespace: "
     "scripts/netns-run --ecat 'vexo-sim --ecat 3 ...')",
     [](Config& c, const char* a) { return ToInt(a, 0, 64, &c.ecatSlaves); }},
    {"--ecat-if", "NAME", "interface of the EtherCAT segment (default eth0)",
     [](Config& c, const char* a) { c.ecatInterface = a; return *a != 0; }},
    {"--ecat-loss", "PERCENT", "the segment loses this share of frames",
     [](Config& c, const char* a) { return ToInt(a, 0, 100, &c.ecatLoss); }},
    {"--ecat-refuse-preop", "K", "slave K refuses PREOP (AL status 0x11, code 0x0011)",
     SlaveSwitch(false, [](sim::SlaveMisbehaviour& m, int) { m.refusePreop = true; })},
    {"--ecat-stuck-init", "K", "slave K never leaves INIT",
     SlaveSwitch(false, [](sim::SlaveMisbehaviour& m, int) { m.stuckInInit = true; })},
    {"--ecat-wkc0", "K:ADO", "slave K answers datagrams at register ADO (decimal) with working counter 0",
     SlaveSwitch(true, [](sim::SlaveMisbehaviour& m, int n) { m.wkcZeroAdo = n; })},
    {"--ecat-sm1-empty", "K", "slave K's SM1 never fills",
     SlaveSwitch(false, [](sim::SlaveMisbehaviour& m, int) { m.sm1NeverFills = true; })},
    {"--ecat-bad-checksum", "K", "slave K acknowledges firmware blocks with a wrong checksum",
     SlaveSwitch(false, [](sim::SlaveMisbehaviour& m, int) { m.wrongChecksum = true; })},
    {"--ecat-verify-mismatch", "K:BLOCK", "slave K's verify answer for BLOCK (0 first) differs in one word",
     SlaveSwitch(true, [](sim::SlaveMisbehaviour& m, int n) { m.verifyMismatchBlock = n; })},
    {"--poison-replies", "READ,STRAY,S,L",
     "every serial, Ethernet and CAN drive answers every S-th read of address READ after an unasked reply for "
     "address STRAY, and every L-th read of READ 1600 ms late; both carry the value -31337, which no read may return "
     "(addresses decimal or 0x hex; S or L 0: not at all)",
     [](Config& c, const char* a) {
       std::vector<std::string> f = SplitCommas(a);
       sim::Misbehaviour& p = c.poison;
       // Needs exactly four fields and two different addresses. "0x100,257,5,0" sets READ 256,
       // STRAY 257, a stray reply every 5th read and no late replies. "0x100,256,5,0" fails
       // because both addresses are 256.
       return f.size() == 4 && ToAddress(f[0].c_str(), &p.poisonRead) && ToAddress(f[1].c_str(), &p.poisonStray) &&
              p.poisonRead != p.poisonStray && ToInt(f[2].c_str(), 0, 1000000, &p.strayEvery) &&
              ToInt(f[3].c_str(), 0, 1000000, &p.lateEvery);
     }},
    {"--env-file", "FILE", "write the environment for the library here once the drives are up",
     [](Config& c, const char* a) { c.envFile = a; return true; }},
};

void Usage(FILE* f) {
  fprintf(f, "usage: vexo-sim [options]\nRuns simulated drives until SIGINT or SIGTERM.\n");
  // Each option prints its name and argument on one line and its help, indented, on the next;
  // flags print no argument.
  for (const OptionSpec& o : kOptions)
    fprintf(f, "  %s%s%s\n      %s\n", o.name, o.arg ? " " : "", o.arg ? o.arg : "", o.help);
}

// Without a drive, a bus or a server there is nothing to wait for.
bool ServesNothing(const Config& c) {
  // An explicit bus path counts on its own, since it serves a bus even without drives.
  // --gateway-nodes and --ethernet-gateway alone do not count, and neither does --serial 0, which
  // adds no flag.
  return c.serialGateway.empty() && c.serialSilent == 0 && c.canNodes[0].empty() && c.canNodes[1].empty() &&
         c.canBus[0].empty() && c.canBus[1].empty() && c.ethernetAddress.empty() && c.ecatSlaves == 0 && !c.remote;
}

bool Parse(int argc, char** argv, Config* c) {
  for (int i = 1; i < argc; i++) {
    // --help wins wherever it appears and exits with status 0, even after options have already
    // been applied.
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage(stdout);
      exit(0);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& o : kOptions)
      if (!strcmp(argv[i], o.name)) spec = &o;
    if (!spec) {
      fprintf(stderr, "vexo-sim: unknown option %s\n", argv[i]);
      return false;
    }
    // Flags get an empty argument. An option's argument is taken as it is, even when it starts
    // with --.
    const char* arg = "";
    if (spec->arg) {
      if (i + 1 >= argc) {
        fprintf(stderr, "vexo-sim: %s needs %s\n", spec->name, spec->arg);
        return false;
      }
      arg = argv[++i];
    }
    // The first bad value stops the parse. Fields it already changed stay changed, but main then
    // exits.
    if (!spec->apply(*c, arg)) {
      fprintf(stderr, "vexo-sim: bad value for %s: %s\n", spec->name, arg);
      return false;
    }
  }
  return true;
}

// Everything that runs; destroyed in reverse order of creation.
struct Running {
  // Members are destroyed in reverse order of declaration, so the models, declared first, outlive
  // every front end, bus and drive that refers to them.
  std::vector<std::unique_ptr<sim::DriveModel>> models;
  std::unique_ptr<sim::FakeSerialTree> ttyTree;
  std::vector<std::unique_ptr<sim::SerialFrontEnd>> serial;
  // CAN: buses before their drives and relays, so these go first
  std::vector<std::unique_ptr<CanBus>> canBuses;
  std::vector<std::unique_ptr<CanDrive>> canDrives;
  std::vector<std::unique_ptr<CanGateway>> canGateways;
  // Ethernet: after the buses, so it goes before them
  std::unique_ptr<sim::EthernetFrontEnd> ethernet;
  std::unique_ptr<sim::UdpResponder> discovery;
  std::unique_ptr<TransportServer> remote;
  std::unique_ptr<sim::EtherCATSlaveSegment> ecat;
  std::vector<std::string> env;  // NAME=value lines for the library
  // One stopper per started piece, pushed only after its Start succeeded; main runs them newest
  // first, before Running is destroyed.
  std::vector<std::function<void()>> stoppers;
};

// Every drive gets its own model and loads the description anew. A description that cannot be read
// fails the whole start. Models are appended to r.models in creation order, and StartCAN relies on
// this to find the serial drives' models at the front.
sim::DriveModel* NewModel(const Config& c, Running& r) {
  auto m = std::make_unique<sim::DriveModel>();
  if (!c.description.empty() && !m->LoadDescription(c.description)) {
    fprintf(stderr, "vexo-sim: cannot read %s\n", c.description.c_str());
    return nullptr;
  }
  m->SetStreamPeriodMs(c.streamMs);
  m->SetStreamBurst(c.streamBurst);
  r.models.push_back(std::move(m));
  return r.models.back().get();
}

bool StartSerial(const Config& c, Running& r) {
  // The answering drives come first, then the silent ones. The tty tree is made only when there is
  // at least one drive.
  const size_t total = c.serialGateway.size() + size_t(c.serialSilent);
  if (total == 0) return true;
  r.ttyTree = std::make_unique<sim::FakeSerialTree>(c.ttyRoot);
  if (!r.ttyTree->Ok()) {
    fprintf(stderr, "vexo-sim: cannot make the tty folders\n");
    return false;
  }
  for (size_t i = 0; i < total; i++) {
    // An index past the --serial and --serial-gateway flags is one of the --serial-silent drives
    // and is never a gateway.
    const bool gateway = i < c.serialGateway.size() && c.serialGateway[i];
    const bool silent = i >= c.serialGateway.size();
    sim::DriveModel* m = NewModel(c, r);
    if (!m) return false;
    m->SetGateway(gateway);
    // Each drive gets its own copy, so marking a silent drive does not change the others.
    sim::Misbehaviour mb = c.serialMis;
    mb.silent = silent;
    m->SetMisbehaviour(mb);
    m->SetPoisonReplies(c.poison);
    auto fe = std::make_unique<sim::SerialFrontEnd>(*m);
    // Ports are numbered by position (ttyUSB0, ttyUSB1 and so on), with the silent drives after
    // the answering ones.
    const std::string name = c.portPrefix + std::to_string(i);
    if (!fe->Start() || !r.ttyTree->Add(name, fe->SlavePath())) {
      fprintf(stderr, "vexo-sim: cannot start serial drive %zu\n", i);
      return false;
    }
    printf("serial %zu: %s on %s (%s)\n", i, name.c_str(), fe->SlavePath().c_str(),
           silent ? "silent drive" : gateway ? "gateway drive" : "drive");
    sim::SerialFrontEnd* raw = fe.get();
    // The stopper is added only once the drive has started, so the stop loop in main never stops a
    // front end that failed to start.
    r.stoppers.push_back([raw] { raw->Stop(); });
    r.serial.push_back(std::move(fe));
  }
  // The library finds the fake ports through these two folders.
  r.env.push_back("VEXO_TTY_CLASS_DIR=" + r.ttyTree->TtyClassDir());
  r.env.push_back("VEXO_DEV_DIR=" + r.ttyTree->DevDir());
  return true;
}

CanBus* NewCanBus(Running& r, const std::string& path) {
  auto bus = std::make_unique<CanBus>(path);
  if (!bus->Start()) return nullptr;
  CanBus* raw = bus.get();
  // Registered right after a successful Start. Since the stoppers run newest first, the bus is
  // stopped after the drives and front ends started later.
  r.stoppers.push_back([raw] { raw->Stop(); });
  r.canBuses.push_back(std::move(bus));
  return raw;
}

// Makes one new model per node, each numbered and poisoned; duplicate node numbers give two
// drives. The drives keep references to the bus and the model, both owned by Running and destroyed
// after canDrives.
bool AddCanDrives(const Config& c, Running& r, CanBus* bus, const std::vector<int>& nodes, const char* where) {
  for (int node : nodes) {
    sim::DriveModel* m = NewModel(c, r);
    if (!m) return false;
    m->SetNodeNumber(node);
    m->SetPoisonReplies(c.poison);
    r.canDrives.push_back(std::make_unique<CanDrive>(*bus, *m));
    printf("can: node %d on %s\n", node, where);
  }
  return true;
}

// After the serial drives: the adapter buses, and a bus behind every serial
// gateway drive (the models of the serial drives come first, in order).
bool StartCAN(const Config& c, Running& r) {
  for (int ch = 0; ch < 2; ch++) {
    // A channel runs when it has nodes or an explicit path; a path alone serves a bus with no
    // drives. Without --can-bus1, channel 1 uses /tmp/slmcp-bus1.
    if (c.canNodes[ch].empty() && c.canBus[ch].empty()) continue;
    std::string path = c.canBus[ch].empty() ? "/tmp/slmcp-bus" + std::to_string(ch + 1) : c.canBus[ch];
    CanBus* bus = NewCanBus(r, path);
    if (!bus) {
      fprintf(stderr, "vexo-sim: cannot serve the CAN bus on %s\n", path.c_str());
      return false;
    }
    if (!AddCanDrives(c, r, bus, c.canNodes[ch], path.c_str())) return false;
    r.env.push_back("SLMCP_BUS" + std::to_string(ch + 1) + "=" + path);
  }
  if (!c.canNodes[0].empty() || !c.canNodes[1].empty()) {
    // The stand-in adapter library built beside this program, for the host.
    std::string build = FileSystem::ExecutableFolder();  // <build>/sim
    // Strips the last folder, so "<build>/sim" becomes "<build>" and the library is looked up as
    // "<build>/adapters/libslmcp.so". It is exported only if readable, and only when an adapter
    // bus has drives.
    build = build.substr(0, build.rfind('/'));
    std::string lib = build + "/adapters/libslmcp.so";
    if (access(lib.c_str(), R_OK) == 0) r.env.push_back("VEXO_SLMCP_LIBRARY=" + lib);
  }
  if (c.gatewayNodes.empty()) return true;
  // Model i belongs to serial drive i because StartSerial ran first and made one model per drive
  // in port order. Silent drives are never gateways, so only --serial-gateway drives get a bus
  // here.
  for (size_t i = 0; i < r.serial.size() && i < r.models.size(); i++) {
    if (!r.models[i]->IsGateway()) continue;
    CanBus* bus = NewCanBus(r, std::string());
    if (!bus) return false;
    std::string where = "the bus of serial gateway " + std::to_string(i);
    if (!AddCanDrives(c, r, bus, c.gatewayNodes, where.c_str())) return false;
    // Joins the gateway's bus to serial front end i. Running destroys canGateways before both of
    // them.
    r.canGateways.push_back(std::make_unique<CanGateway>(*bus, *r.serial[i]));
  }
  return true;
}

bool StartEthernet(const Config& c, Running& r) {
  if (c.ethernetAddress.empty()) return true;
  sim::DriveModel* m = NewModel(c, r);
  if (!m) return false;
  m->SetGateway(c.ethernetGateway);
  m->SetPoisonReplies(c.poison);
  CanBus* bus = nullptr;
  // Only a gateway has a bus; otherwise the front end gets a null bus.
  if (c.ethernetGateway) {
    bus = NewCanBus(r, std::string());
    if (!bus || !AddCanDrives(c, r, bus, c.ethernetGatewayNodes, "the bus of the Ethernet gateway")) return false;
  }
  r.ethernet = std::make_unique<sim::EthernetFrontEnd>(m, bus);
  r.discovery = std::make_unique<sim::UdpResponder>();
  // A single answer: type 2 for a gateway and 1 otherwise, carrying the --ethernet address.
  r.discovery->SetAnswers({{c.ethernetGateway ? 2 : 1, sim::UdpResponder::Pack(c.ethernetAddress)}});
  // The discovery responder is started only if the TCP front end started.
  if (!r.ethernet->Start() || !r.discovery->Start()) {
    fprintf(stderr, "vexo-sim: cannot listen on TCP 50023 / UDP 50024\n");
    return false;
  }
  printf("ethernet: %s (%s)\n", c.ethernetAddress.c_str(), c.ethernetGateway ? "gateway drive" : "drive");
  sim::EthernetFrontEnd* e = r.ethernet.get();
  sim::UdpResponder* d = r.discovery.get();
  r.stoppers.push_back([e, d] {
    d->Stop();
    e->Stop();
  });
  return true;
}

bool StartRemote(const Config& c, Running& r) {
  if (!c.remote) return true;
  TransportServer::Options o = c.remoteOptions;
  // The name comes from --remote-name, else a nonempty $VEXO_REMOTE_HOST, else the host name. If
  // gethostname fails, the name stays empty.
  if (o.name.empty()) {
    const char* host = getenv("VEXO_REMOTE_HOST");
    char buf[256] = {};
    if (host && *host) {
      o.name = host;
    } else if (gethostname(buf, sizeof buf - 1) == 0) {
      o.name = buf;
    }
  }
  // The server's drives share the description, stream period and poison of every other drive; no
  // --remote option sets these.
  o.description = c.description;
  o.streamMs = c.streamMs;
  o.poison = c.poison;
  r.remote = std::make_unique<TransportServer>(o);
  if (!r.remote->Start()) {
    fprintf(stderr, "vexo-sim: the transport server did not start\n");
    return false;
  }
  TransportServer* t = r.remote.get();
  r.stoppers.push_back([t] { t->Stop(); });
  return true;
}

bool StartEtherCAT(const Config& c, Running& r) {
  if (c.ecatSlaves == 0) return true;
  // One model per slave, in position order; the slave at index i is position i+1 in the --ecat-*
  // options.
  std::vector<sim::DriveModel*> models;
  for (int i = 0; i < c.ecatSlaves; i++) {
    sim::DriveModel* m = NewModel(c, r);
    if (!m) return false;
    models.push_back(m);
  }
  r.ecat = std::make_unique<sim::EtherCATSlaveSegment>(models);
  // Only the first ecatSlaves entries of ecatMis are used, so settings for higher positions have
  // no effect.
  for (int i = 0; i < c.ecatSlaves; i++) r.ecat->Slave(size_t(i)).SetMisbehaviour(c.ecatMis[size_t(i)]);
  r.ecat->SetLossPercent(c.ecatLoss);
  if (!r.ecat->Start(c.ecatInterface)) {
    fprintf(stderr, "vexo-sim: cannot open a raw socket on %s\n", c.ecatInterface.c_str());
    return false;
  }
  printf("ecat: %d slaves on %s\n", c.ecatSlaves, c.ecatInterface.c_str());
  sim::EtherCATSlaveSegment* e = r.ecat.get();
  r.stoppers.push_back([e] { e->Stop(); });
  return true;
}

// Renamed into place so a reader never sees half a file.
bool WriteStats(const Config& c, const Running& r) {
  // Without --stats-file, SIGUSR2 writes nothing. main ignores the result.
  if (c.statsFile.empty()) return true;
  const std::string tmp = c.statsFile + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  // stream_sent is 0 unless an Ethernet drive runs.
  fprintf(f, "stream_sent %ld\n", r.ethernet ? r.ethernet->StreamRepliesSent() : 0L);
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  // User plus system CPU time in microseconds. For example, 1 s 200000 us of user time and 0 s
  // 300000 us of system time give 1500000.
  fprintf(f, "cpu_us %lld\n", (long long)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL +
                                  (long long)(u.ru_utime.tv_usec + u.ru_stime.tv_usec));
  bool ok = fclose(f) == 0;
  return ok && rename(tmp.c_str(), c.statsFile.c_str()) == 0;
}

bool WriteEnv(const Config& c, const Running& r) {
  // Each line is always printed. When a file is asked for, it gets the same lines prefixed with
  // export, so a shell can source it.
  for (const std::string& e : r.env) printf("%s\n", e.c_str());
  if (c.envFile.empty()) return true;
  const std::string tmp = c.envFile + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  for (const std::string& e : r.env) fprintf(f, "export %s\n", e.c_str());
  bool ok = fclose(f) == 0;
  // Renamed into place so a reader never sees half a file.
  return ok && rename(tmp.c_str(), c.envFile.c_str()) == 0;
}

}  // namespace

// Under ThreadSanitizer: libdbus (behind Avahi's service-discovery library)
// takes its own two locks in either order while closing a connection.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

// Exits with 2 for a bad command line or nothing to serve, 1 if a front end fails to start, and 0
// after SIGINT or SIGTERM.
int main(int argc, char** argv) {
  Config c;
  // The error stays the last line on the screen: no page of usage after it.
  if (!Parse(argc, argv, &c)) {
    fprintf(stderr, "vexo-sim: run vexo-sim --help for the options\n");
    return 2;
  }
  if (ServesNothing(c)) {
    fprintf(stderr,
            "vexo-sim: nothing to serve: give drives with --serial, --can1, --can2, --ethernet, --ecat "
            "or --remote-channel (vexo-sim --help lists every option)\n");
    return 2;
  }
  // Threads inherit this mask, so these signals stay pending for sigwait instead of taking their
  // default action, which ends the process, on some thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);  // the transport server starts to hang
  sigaddset(&stopSignals, SIGUSR2);  // write the stats file
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts
  // A write to a closed socket or pseudo-terminal then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  if (c.description.empty())
    fprintf(stderr,
            "vexo-sim: no description file (--description FILE): the drives know no parameter; "
            "every address reads 0 and writes are not kept\n");

  int rc = 0;
  {
    Running r;
    // Serial must start before CAN, which looks up the serial gateway models. The first failure
    // stops the chain, and WriteEnv runs only after every front end has started.
    if (!StartSerial(c, r) || !StartCAN(c, r) || !StartEthernet(c, r) || !StartEtherCAT(c, r) || !StartRemote(c, r) ||
        !WriteEnv(c, r)) {
      rc = 1;
    } else {
      printf("vexo-sim: ready\n");
      fflush(stdout);
      int sig = 0;
      // After SIGUSR1 or SIGUSR2 the wait resumes; SIGINT, SIGTERM or a failing sigwait ends it.
      // Hanging is only ever switched on, never off, and SIGUSR1 does nothing without a transport
      // server.
      while (sigwait(&stopSignals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
        if (sig == SIGUSR2)
          WriteStats(c, r);
        else if (r.remote)
          r.remote->SetHang(true);
      }
    }
    // Runs even after a start failure, stopping only what had started, newest first. The env file
    // is then removed so it never outlives the drives it describes.
    for (auto it = r.stoppers.rbegin(); it != r.stoppers.rend(); ++it) (*it)();
    if (!c.envFile.empty()) unlink(c.envFile.c_str());
  }
  return rc;
}
