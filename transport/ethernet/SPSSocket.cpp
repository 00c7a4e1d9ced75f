#include "transport/ethernet/SPSSocket.h"

#include <cerrno>
#include <cstdio>

#include "core/DirectRead.h"
#include "core/HandedReplies.h"
#include "core/ReadingRole.h"
#include "core/Request.h"
#include "core/RequestRegistry.h"
#include "platform/Clock.h"
#include "platform/TcpClient.h"
#include "transport/ethernet/SPSDataConsumer.h"

namespace {
constexpr int ReceiveChunk = 1024;
// A drive that stops reading must not block a sender (and Close) for ever.
constexpr int SendTimeoutMs = 2000;
constexpr int ConnectTimeoutMs = 3000;
// The receive half whose loop runs on this thread, if any.
thread_local const void* receivingFor = nullptr;
}  // namespace

// One operating-system connection. It is closed when the last holder (the
// socket, a Connect in progress or its receive thread) lets go.
struct SPSSocket::Connection {
  TcpClient tcp;
  TransparentCodec decoder;  // its decoding half, used by the receive thread
  // Set when the socket lets go of the connection: its receive thread then
  // delivers nothing more and no longer decodes.
  std::atomic<bool> ended{false};
  // Who receives: the receive thread, or a host thread waiting for its
  // reply (it owns decoder and the consumer's buffer meanwhile).
  ReadingRole role;
  // What a receiving host thread matched for others: the receive thread
  // delivers it at once (woken in its wait for input or for its turn).
  HandedReplies handed{[this] {
    if (!role.NotifyHandOver()) tcp.Wake();
  }};

  void End() {
    ended = true;
    role.Stop();
    tcp.Shutdown();
  }
};

SPSSocket::SPSSocket() = default;

SPSSocket::~SPSSocket() {
  {
    std::lock_guard<std::mutex> g(lock_);
    generation_++;
  }
  EndConnection();
}

bool SPSSocket::OnReceiveThread() const { return receivingFor == receiver_.get(); }

bool SPSSocket::Release() {
  int n = refCount.load();
  while (n > 0 && !refCount.compare_exchange_weak(n, n - 1)) {
  }
  return n <= 1;
}

unsigned SPSSocket::Generation() {
  std::lock_guard<std::mutex> g(lock_);
  return generation_;
}

void SPSSocket::EndConnection() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = std::move(conn_);
    if (c) c->End();
    // Aborts a connect that is still waiting for its answer.
    if (connecting_) connecting_->tcp.Shutdown();
  }
  std::vector<std::unique_ptr<Thread>> threads;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    threads.swap(retired_);
    if (thread_) threads.push_back(std::move(thread_));
  }
  // On the receive thread itself a Join makes it an orphan, joined later.
  for (auto& t : threads) t->Join();
}

int SPSSocket::Connect(const char* ipText, int port) { return Connect(ipText, port, Generation()); }

int SPSSocket::Connect(const char* ipText, int port, unsigned expectedGeneration) {
  EndConnection();
  auto conn = std::make_shared<Connection>();
  {
    std::lock_guard<std::mutex> g(lock_);
    if (generation_ != expectedGeneration) return -1;  // closed before it began
    if (int err = conn->tcp.Create()) {
      printf("Can't create tcp socket. Error code = %d", err);
      return -1;
    }
    connecting_ = conn;
  }
  // Bounded: a drive that never answers ends it, even when nobody closes
  // the socket.
  int err = conn->tcp.Connect(ipText, port, ConnectTimeoutMs);

  std::lock_guard<std::mutex> g(lock_);
  connecting_.reset();
  if (err != 0) {
    printf("Can't connect to remote tcp socket. Error code = %d\n", err);
    return -1;  // conn goes out of scope: closed
  }
  if (generation_ != expectedGeneration) {
    // Closed while connecting: the connection must not stay open behind
    // the back of whoever closed it.
    return -1;
  }
  conn->tcp.Configure(SendTimeoutMs);
  // A connection another Connect made meanwhile ends here: one at a time.
  if (conn_) conn_->End();
  auto t = std::make_unique<Thread>();
  std::shared_ptr<Receiver> rx = receiver_;
  if (!t->Start([rx, conn] { ReceiveLoop(rx, conn); })) {
    printf("Error Creating Thread in SPSSocket::SPSSocket\n");
    return -1;  // conn goes out of scope: closed
  }
  std::lock_guard<std::mutex> tl(threadLock_);
  // The thread of a connection ended above; its owner joins it.
  if (thread_) retired_.push_back(std::move(thread_));
  thread_ = std::move(t);
  conn_ = conn;
  ++threadsStarted_;
  connected = 1;
  return 0;
}

int SPSSocket::Send(const char* data, int len, int flags) {
  if (!connected.load()) return 0;
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  const char* frame = codec.Encode(data, len, &n);
  if (!frame) {
    printf("SPSSocket::Send: Can't transpare message\n");
    return -1;
  }
  // Closed: fails like a send on a closed socket.
  if (!conn_ || conn_->tcp.Send(frame, size_t(n), flags) < 0) {
    printf("Can't send to remote tcp socket. Error code = %d\n", conn_ ? TcpClient::LastError() : EBADF);
    return -1;
  }
  return 1;
}

int SPSSocket::Close() {
  {
    std::lock_guard<std::mutex> g(lock_);
    generation_++;
  }
  EndConnection();
  return 0;
}

// The receive loop's decode step: every message of the chunk is delivered
// (a drive streaming fast packs more than a hundred into one receive, and
// none may be lost). A Close made from inside a delivery ends the chunk, and
// the socket may be gone once it returns: only rx and the connection's
// decoder and flag are touched.
void SPSSocket::DeliverChunk(Receiver& rx, TransparentCodec& decoder, const std::atomic<bool>& ended,
                             const uint8_t* buff, int got) {
  if (!rx.consumer.load()) return;  // dropped undecoded
  // The chunk's replies take the registry's lock once (a stream's burst
  // fills a chunk with values).
  GatheredReplies gathered;
  int pos = 0;
  while (!ended.load()) {
    int len = 0;
    const uint8_t* msg = decoder.Decode(buff, &pos, got, &len);
    if (!msg) break;
    if (len <= 0 || msg[0] == 0x09) continue;
    SPSDataConsumer* c = rx.consumer.load();
    if (c) c->OnData(rx.index, reinterpret_cast<const char*>(msg), len);
  }
  gathered.Dispatch([&] { return !ended.load() && rx.consumer.load(); });
}

void SPSSocket::ReceiveFrom(ByteSource read, void* context) {
  if (!read) return;
  // A fresh decoder, as a new connection starts one: outside a frame.
  TransparentCodec decoder;
  std::atomic<bool> ended{false};
  uint8_t buff[ReceiveChunk];
  for (;;) {
    int got = read(context, buff, int(sizeof buff));
    if (got <= 0) break;
    if (got > int(sizeof buff)) got = int(sizeof buff);
    DeliverChunk(*receiver_, decoder, ended, buff, got);
  }
}

namespace {
// Delivers what a receiving host thread handed over, in order, while the
// connection lasts and a consumer is set. Needs no turn on the connection.
void DeliverHanded(HandedReplies& handed, const std::atomic<bool>& ended,
                   const std::atomic<SPSDataConsumer*>& consumer) {
  handed.Deliver([&] { return !ended.load() && consumer.load(); }, nullptr);
}
}  // namespace

bool SPSSocket::WaitReply(Requests::Request* r, int timeoutMs) {
  return r->event.Wait(0) || SendAndWaitReply(r, [] { return true; }, timeoutMs);
}

bool SPSSocket::SendAndWaitReply(Requests::Request* r, const std::function<bool()>& send, int timeoutMs) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = conn_;
  }
  // The receive thread is at it (or this is it, in a delivery): the reply
  // comes by its hand-over.
  if (!c || OnReceiveThread() || !c->role.TakeForHost()) return send() && r->event.Wait(timeoutMs);
  c->tcp.SuspendReceiver();
  if (!send()) {
    c->tcp.ResumeReceiver();
    c->role.GiveBack();
    return false;
  }
  const int64_t deadline = Clock::NowMs() + timeoutMs;
  uint8_t buff[ReceiveChunk];
  bool got = DirectRead::ReadUntilReply(r, &c->handed, deadline, [&](int leftMs) {
    if (c->ended) return false;
    TcpClient::WaitResult w = c->tcp.WaitReadableDirect(leftMs);
    if (w == TcpClient::TimedOut) return true;
    if (w != TcpClient::Readable) return false;
    bool nothing = false;
    long n = c->tcp.ReceiveNow(buff, sizeof buff, &nothing);
    if (nothing) return true;
    // The peer's end or an error: the receive thread's to find.
    if (n <= 0) return false;
    DeliverChunk(*receiver_, c->decoder, c->ended, buff, int(n));
    return true;
  });
  c->tcp.ResumeReceiver();
  c->role.GiveBack();
  // Ended meanwhile: nothing more is delivered.
  if (got || c->ended) return got;
  return DirectRead::WaitRest(r, deadline);
}

bool SPSSocket::HostReceiving() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> g(lock_);
    c = conn_;
  }
  return c && c->role.HostReading();
}

void SPSSocket::ReceiveLoop(std::shared_ptr<Receiver> rx, std::shared_ptr<Connection> conn) {
  rx->receiving++;
  receivingFor = rx.get();
  conn->handed.BindToThisThread();
  uint8_t buff[ReceiveChunk];
  while (!conn->ended.load()) {
    unsigned turns = conn->role.HostTurns();
    TcpClient::WaitResult w = conn->tcp.WaitReadable(-1);
    if (w == TcpClient::Failed || conn->ended.load()) break;
    // While a host thread receives, deliver what it hands over, and wait.
    ReadingRole::Turn turn;
    do {
      DeliverHanded(conn->handed, conn->ended, rx->consumer);
      turn = conn->role.WaitTurn();
    } while (turn == ReadingRole::HandOver);
    if (turn != ReadingRole::Taken) break;
    // Handed over before the host gave back: older than what is queued now.
    DeliverHanded(conn->handed, conn->ended, rx->consumer);
    long got = 1;
    bool nothing = false;
    // A host thread that received meanwhile may have taken what woke us.
    if (w == TcpClient::Readable && (conn->role.HostTurns() == turns || conn->tcp.InputQueued())) {
      got = conn->tcp.ReceiveNow(buff, sizeof buff, &nothing);
      if (got > 0) DeliverChunk(*rx, conn->decoder, conn->ended, buff, int(got));
    }
    conn->role.ReleaseReceiver();
    // An error, or the drive closed the connection: nothing more will come.
    if (got <= 0 && !nothing) break;
  }
  conn->handed.End();
  receivingFor = nullptr;
  rx->receiving--;
}
