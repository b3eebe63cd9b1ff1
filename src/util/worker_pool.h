// The bounded background task pool. Request threads hand it work that must
// not hold up a response; Submit never waits, and a task that does not fit is
// refused (the caller drops it). Tasks run on the pool's worker threads with
// the pool's context, which is cancelled at shutdown. At process shutdown the
// entry point first lets the queue drain (Drain), then shuts the pool down;
// the pool's context must therefore not be one the termination signal
// cancels, or queued work would be dropped. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/context.h"

namespace hx {

using Task = std::function<void(const Context&)>;

class WorkerPool {
 public:
  WorkerPool(const Context& ctx, int workers, std::size_t queue_size);
  ~WorkerPool();  // shuts down
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false when the queue is full or the pool is shut down.
  bool Submit(Task task);
  // Cancels the pool's context, closes the queue and waits for every worker
  // to finish the task it is running. Idempotent.
  void Shutdown();
  // Waits (up to `timeout`) until the queue is empty and no task runs; true
  // then. Returns false at once when no worker is left to run the queue
  // (the pool's context ended or the pool was shut down).
  bool WaitIdle(std::chrono::milliseconds timeout);
  // The shutdown of the process: lets queued and running tasks finish (up
  // to `timeout`), then shuts down. True when every queued task ran.
  bool Drain(std::chrono::milliseconds timeout);

 private:
  void Run(int n);

  Context ctx_;
  std::function<void()> cancel_;
  std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  bool closed_ = false;
  int running_ = 0;
  int alive_ = 0;  // worker threads that have not returned
  std::vector<std::thread> threads_;
};

std::unique_ptr<WorkerPool> HxNewPool(const Context& ctx, int workers, std::size_t queue_size);

// The process-wide pool; nullptr before start-up created it and after
// shutdown. Set by the entry point (and by tests that need one).
WorkerPool* hxpool();
void SetHxpool(WorkerPool* pool);

}  // namespace hx
