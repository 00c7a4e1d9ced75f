#include "transport/ethernet/SPSSocket.h"

#include <cerrno>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/TcpClient.h"
#include "transport/ethernet/SPSDataConsumer.h"

namespace {
constexpr int ReceiveChunk = 1024;
// A drive that stops reading must not block a sender (and Close) for ever.
constexpr int SendTimeoutMs = 2000;
constexpr int ConnectTimeoutMs = 3000;
// A receive thread that closed its own socket ends once the dispatch it is
// in returns; the destructor gives it this long.
constexpr int DetachedThreadLimitMs = 5000;

// The socket whose receive loop runs on this thread, if any.
thread_local const SPSSocket* receivingFor = nullptr;
}  // namespace

// One operating-system connection. It is closed when the last holder (the
// socket, a Connect in progress or its receive thread) lets go.
struct SPSSocket::Connection {
  TcpClient tcp;
  // Set when the socket lets go of the connection: its receive thread then
  // delivers nothing more and no longer touches the codec.
  std::atomic<bool> ended{false};
};

SPSSocket::SPSSocket() = default;

SPSSocket::~SPSSocket() {
  {
    std::lock_guard<std::mutex> g(lock_);
    generation_++;
  }
  EndConnection();
  // A receive thread that closed its own link ran on, detached, while it
  // finished its dispatch; it must be gone before the socket is.
  if (!OnReceiveThread()) {
    const int64_t until = Clock::NowMs() + DetachedThreadLimitMs;
    while (receiving_.load() > 0 && Clock::NowMs() < until) Clock::SleepMs(1);
  }
}

bool SPSSocket::OnReceiveThread() const { return receivingFor == this; }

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
    if (c) {
      c->ended = true;
      c->tcp.Shutdown();
    }
    // Aborts a connect that is still waiting for its answer.
    if (connecting_) connecting_->tcp.Shutdown();
  }
  std::lock_guard<std::mutex> t(threadLock_);
  thread_.Join();  // on the receive thread itself: detached, ends on its own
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
  codec.Reset();  // the old thread is gone: a fresh stream starts outside a frame
  bool started;
  {
    std::lock_guard<std::mutex> t(threadLock_);
    thread_.Join();  // a thread that ended on its own
    started = thread_.Start([this, conn] { ReceiveLoop(conn); });
  }
  if (!started) {
    printf("Error Creating Thread in SPSSocket::SPSSocket\n");
    return -1;  // conn goes out of scope: closed
  }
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

void SPSSocket::ReceiveLoop(std::shared_ptr<Connection> conn) {
  receiving_++;
  receivingFor = this;
  uint8_t buff[ReceiveChunk];
  while (!conn->ended.load()) {
    long got = conn->tcp.Receive(buff, sizeof buff);
    // An error, or the drive closed the connection: nothing more will come.
    if (got <= 0) break;
    if (!consumer.load()) continue;  // dropped undecoded
    // Every message of the chunk is delivered: a drive streaming fast packs
    // more than a hundred into one receive, and none may be lost. A Close
    // made from inside a delivery ends the chunk: a new connection (and its
    // thread) may already be using the codec.
    int pos = 0;
    while (!conn->ended.load()) {
      int len = 0;
      const uint8_t* msg = codec.Decode(buff, &pos, int(got), &len);
      if (!msg) break;
      if (len <= 0 || msg[0] == 0x09) continue;
      SPSDataConsumer* c = consumer.load();
      if (c) c->OnData(index, reinterpret_cast<const char*>(msg), len);
    }
  }
  receivingFor = nullptr;
  receiving_--;
}
