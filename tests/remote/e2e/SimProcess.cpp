/*
 * Starts a program with its stdout and stderr both sent to a fresh numbered file in the run's
 * folder, then optionally polls that file until a ready text appears. Later calls reap the child
 * with non-blocking waits that are checked against a deadline. Stop sends SIGTERM and escalates to
 * SIGKILL. A pid_ of -1 means there is no child left to wait for, and every successful reap sets
 * it back to -1.
 */
#include "tests/remote/e2e/SimProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {
std::string Folder() {
  const char* d = getenv("VEXO_REMOTE_DIR");
  return d && *d ? d : "/tmp";
}
}  // namespace

bool SimProcess::Start(const std::vector<std::string>& argv, const std::string& ready) {
  static int counter = 0;
  // The static counter gives each Start in the process its own file, so Output never shows an
  // earlier program's text.
  out_ = Folder() + "/process-" + std::to_string(++counter) + ".out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs after the open, so stderr lands in the same file as stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] is used as a path with no PATH search, so argv[0] must name the file itself.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  if (ready.empty()) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(ready) != std::string::npos) return true;
    int status;
    // The program ended before printing the ready text, so pid_ is cleared and Stop below does
    // nothing.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fprintf(stderr, "%s did not come up:\n%s\n", argv[0].c_str(), Output().c_str());
  Stop();
  return false;
}

std::string SimProcess::Output() const {
  std::ifstream f(out_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int SimProcess::Wait(int timeoutMs) {
  if (pid_ < 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A signal death is reported shell-style, e.g. SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SimProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void SimProcess::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  // Wait returns -1 both on timeout and when nothing was left to reap, so pid_ decides whether
  // SIGKILL is still needed.
  if (Wait(10000) == -1 && pid_ > 0) Kill();
}

void SimProcess::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  Wait(10000);
}

bool StartServer(SimProcess& p, std::vector<std::string> args) {
  std::vector<std::string> argv = {VEXO_SIM, "--description", std::string(CAN_FIXTURES) + "/tree.dev",
                                   "--stream-ms", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  return p.Start(argv, "vexo-sim: ready");
}
