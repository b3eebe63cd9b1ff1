/*
 * Helpers for process start and stop. The start time is kept as a raw tick count in an atomic so
 * any thread can read it, and the outbound address is read from a connected UDP socket. A watcher
 * thread waits for SIGINT or SIGTERM and then cancels the root context. Closers runs its functions
 * newest first and logs an exception instead of rethrowing it, so one failure does not stop the
 * rest.
 */
#include "startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "logging.h"

namespace hx {
namespace {

// Stays zero until SetSystemStartTime is called, which reads back as the clock's epoch.
std::atomic<SysTime::rep> g_start{0};

}  // namespace

SysTime SystemStartTime() { return SysTime(SysTime::duration(g_start.load())); }
void SetSystemStartTime(SysTime t) { g_start.store(t.time_since_epoch().count()); }

Result<std::string> myIPAddress() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: {}", std::strerror(errno));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "9.9.9.9", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    // errno is saved before close, which could overwrite it, and every error path closes fd before
    // returning.
    int e = errno;
    ::close(fd);
    return Fail("dial udp 9.9.9.9:80: {}", std::strerror(e));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("getsockname: {}", std::strerror(e));
  }
  ::close(fd);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::pair<Context, std::function<void()>> WatchSignals() {
  auto [root, cancel] = Context::Background().WithCancel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto watcher = std::make_shared<std::thread>([stop, cancel = cancel] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // sigtimedwait wakes every 200 ms so the stop flag gets checked. The signals must already be
    // blocked by BlockShutdownSignals so they stay pending for it.
    timespec tick{0, 200 * 1000 * 1000};
    while (!*stop) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        cancel();
        return;
      }
    }
  });
  // Stopping sets the flag and joins, so it returns within about one tick. After a signal, the
  // thread has already ended.
  return {root, [stop, watcher] {
            *stop = true;
            if (watcher->joinable()) watcher->join();
          }};
}

void Closers::CloseAll() {
  while (!items_.empty()) {
    // Each item is removed before it runs, so a function that throws is never run twice.
    auto [name, fn] = std::move(items_.back());
    items_.pop_back();
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      log::Err("closing {} failed: {}", name, e.what());
    }
  }
}

}  // namespace hx
