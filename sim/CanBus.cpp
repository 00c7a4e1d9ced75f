/*
 * Runs a virtual CAN bus on two threads. The serve thread polls a wake pipe, the optional
 * listening socket and every client, accepting clients and reading their fixed-size records.
 * Frames from clients, nodes and the gateway relay all pass through Enqueue into one queue, which
 * the delivery thread drains in order, handing each frame to every client and node except the one
 * it came from. Stop wakes both threads through the pipe and the queue's condition variable, joins
 * them, then closes every descriptor. Host frames and rate records are kept under stateMutex_, and
 * stateCv_ is signalled on each change so tests can wait for them.
 */
#include "sim/CanBus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {
// Control records of the stand-in adapter library.
constexpr uint8_t kControl = 0xC5;
constexpr uint8_t kControlRate = 1;
}  // namespace

CanBus::CanBus(std::string socketPath) : path_(std::move(socketPath)) {}

CanBus::~CanBus() { Stop(); }

bool CanBus::Start() {
  if (started_) return true;
  // Serve polls with no time-out, so a byte written to this pipe by Stop is the only way to wake
  // it; non-blocking so that write never blocks.
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  // A bus that does not start keeps no descriptor (Stop does nothing for it).
  auto fail = [this] {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    return false;
  };
  if (!path_.empty()) {
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL that the memcpy below copies, so a path as long
    // as sun_path is refused.
    if (path_.size() >= sizeof addr.sun_path) return fail();
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // bind fails on an existing path, so a socket file left by an earlier run is removed first.
    unlink(path_.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail();
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0)
      return fail();
  }
  // Reset before the threads start, so a bus stopped and started again runs.
  stop_ = false;
  started_ = true;
  deliverThread_ = std::thread([this] { Deliver(); });
  serveThread_ = std::thread([this] { Serve(); });
  return true;
}

void CanBus::Stop() {
  if (!started_) return;
  stop_ = true;
  char b = 1;
  // The result is ignored: even a full pipe stays readable, which is all poll needs.
  ssize_t w = write(wake_[1], &b, 1);
  (void)w;
  queueCv_.notify_all();
  // Both threads are joined before the clients are closed, so the serve thread never polls or
  // reads a closed descriptor.
  serveThread_.join();
  deliverThread_.join();
  {
    std::lock_guard<std::mutex> g(stateMutex_);
    for (int fd : clients_) close(fd);
    clients_.clear();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(path_.c_str());
    listenFd_ = -1;
  }
  close(wake_[0]);
  close(wake_[1]);
  started_ = false;
}

void CanBus::Attach(Node* node) {
  std::lock_guard<std::recursive_mutex> g(deliverMutex_);
  nodes_.push_back(node);
}

void CanBus::Detach(Node* node) {
  std::lock_guard<std::recursive_mutex> g(deliverMutex_);
  // Taking deliverMutex_ waits for any delivery round in progress; from inside OnFrame the
  // recursive lock is already held and the re-check in Deliver skips the node.
  nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
}

void CanBus::Transmit(const CANPacket& frame, Node* sender) { Enqueue({frame, sender, -1}); }

void CanBus::TransmitFromHost(const CANPacket& frame, Node* sender) {
  {
    std::lock_guard<std::mutex> g(stateMutex_);
    // Gateway frames are logged like client frames, and their clientFd of -1 sends them to every
    // client.
    hostFrames_.push_back(frame);
  }
  stateCv_.notify_all();
  Enqueue({frame, sender, -1});
}

void CanBus::Enqueue(const Item& item) {
  {
    std::lock_guard<std::mutex> g(queueMutex_);
    queue_.push_back(item);
  }
  queueCv_.notify_one();
}

void CanBus::Deliver() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> g(queueMutex_);
      queueCv_.wait(g, [this] { return stop_ || !queue_.empty(); });
      // stop_ is checked before the queue, so frames still queued at Stop are dropped.
      if (stop_) return;
      item = queue_.front();
      queue_.pop_front();
    }
    // Held across the client sends and the node calls, taken before stateMutex_ to keep the lock
    // order.
    std::lock_guard<std::recursive_mutex> d(deliverMutex_);
    {
      // A full client loses the frame, as a bus does not wait for anyone.
      std::lock_guard<std::mutex> g(stateMutex_);
      for (int fd : clients_)
        if (fd != item.clientFd) send(fd, &item.frame, sizeof item.frame, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // A copy, because OnFrame may attach or detach nodes and change nodes_ during the loop.
    std::vector<Node*> nodes = nodes_;
    for (Node* n : nodes) {
      if (n == item.sender) continue;
      // Skip a node detached by an earlier node of this round.
      if (std::find(nodes_.begin(), nodes_.end(), n) == nodes_.end()) continue;
      n->OnFrame(*this, item.frame);
    }
  }
}

void CanBus::Serve() {
  for (;;) {
    std::vector<pollfd> p;
    // The wake pipe is slot 0 and the listening socket, if any, slot 1, so client slots start at 1
    // or 2.
    p.push_back({wake_[0], POLLIN, 0});
    if (listenFd_ >= 0) p.push_back({listenFd_, POLLIN, 0});
    std::vector<int> fds;
    {
      std::lock_guard<std::mutex> g(stateMutex_);
      // Clients are copied under the lock and poll runs without it, so Deliver can send meanwhile.
      fds = clients_;
    }
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    int r = poll(p.data(), nfds_t(p.size()), -1);
    if (stop_) return;
    // A failed poll (such as EINTR) just rebuilds the set and polls again.
    if (r < 0) continue;
    size_t i = 1;
    if (listenFd_ >= 0) {
      if (p[1].revents & POLLIN) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> g(stateMutex_);
          clients_.push_back(fd);
        }
        stateCv_.notify_all();
      }
      i = 2;
    }
    for (; i < p.size(); i++) {
      int fd = p[i].fd;
      // POLLHUP and POLLERR also reach recv, which then reports the closed or failed client.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      CANPacket rec;
      ssize_t got = recv(fd, &rec, sizeof rec, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        // The library closed its channel.
        std::lock_guard<std::mutex> g(stateMutex_);
        clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
        close(fd);
        stateCv_.notify_all();
        continue;
      }
      // SOCK_SEQPACKET keeps record boundaries, so a short record is skipped whole.
      if (got != ssize_t(sizeof rec)) continue;
      // Control records are recognised by reserved[0]; only the rate kind changes state, but every
      // control record wakes waiters.
      if (rec.reserved[0] == kControl) {
        if (rec.reserved[1] == kControlRate) {
          std::lock_guard<std::mutex> g(stateMutex_);
          rateCode_ = rec.data[0];
          rateRecords_++;
        }
        stateCv_.notify_all();
        continue;
      }
      if (rec.len > 8) continue;
      {
        std::lock_guard<std::mutex> g(stateMutex_);
        hostFrames_.push_back(rec);
      }
      stateCv_.notify_all();
      // clientFd keeps the sending client from getting its own frame back; a null sender lets
      // every node have it.
      Enqueue({rec, nullptr, fd});
    }
  }
}

int CanBus::RateCode() {
  std::lock_guard<std::mutex> g(stateMutex_);
  return rateCode_;
}

int CanBus::RateRecords() {
  std::lock_guard<std::mutex> g(stateMutex_);
  return rateRecords_;
}

std::vector<CANPacket> CanBus::HostFrames() {
  std::lock_guard<std::mutex> g(stateMutex_);
  return hostFrames_;
}

void CanBus::ClearHostFrames() {
  std::lock_guard<std::mutex> g(stateMutex_);
  hostFrames_.clear();
}

bool CanBus::WaitHostFrames(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(stateMutex_);
  // With a predicate, wait_for returns true at once if n frames are already logged since the last
  // clear, and false only on time-out.
  return stateCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return hostFrames_.size() >= n; });
}

int CanBus::Clients() {
  std::lock_guard<std::mutex> g(stateMutex_);
  return int(clients_.size());
}

bool CanBus::WaitClients(int n, int timeoutMs) {
  std::unique_lock<std::mutex> g(stateMutex_);
  return stateCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return int(clients_.size()) >= n; });
}
