/*
 * Runs submitted tasks on a fixed set of threads that share one bounded queue under a single
 * mutex: Submit pushes and wakes a worker through cv_, Run pops and executes, and idle_cv_ wakes
 * WaitIdle when the queue is empty with nothing running or no worker is left. Shutdown cancels the
 * pool's own derived context, joins the threads, then discards whatever is still queued.
 */
#include "util/worker_pool.h"

#include <atomic>
#include <exception>

#include "logging.h"

namespace hx {

WorkerPool::WorkerPool(const Context& ctx, int workers, std::size_t queue_size) : capacity_(queue_size) {
  auto [c, cancel] = ctx.WithCancel();
  ctx_ = c.WithValue(std::string(kContextValKey), "hxpool");
  cancel_ = cancel;
  // Set before any thread starts, so the count never lags behind a worker that exits at once.
  alive_ = workers;
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Run(i); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(Task task) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || ctx_.Done() || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
  }
  // Workers see closed_ or the ended context and leave after their current task.
  cancel_();
  cv_.notify_all();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  // Joined with mu_ released, because each worker takes mu_ to exit.
  for (auto& t : ts)
    if (t.joinable()) t.join();
  std::lock_guard lk(mu_);
  queue_.clear();
  idle_cv_.notify_all();
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  auto idle = [&] { return queue_.empty() && running_ == 0; };
  // Also stops when alive_ is zero, since nobody would empty the queue.
  idle_cv_.wait_for(lk, timeout, [&] { return idle() || alive_ == 0; });
  return idle();
}

bool WorkerPool::Drain(std::chrono::milliseconds timeout) {
  bool idle = WaitIdle(timeout);
  Shutdown();
  return idle;
}

void WorkerPool::Run(int n) {
  for (;;) {
    Task task;
    {
      std::unique_lock lk(mu_);
      // Poll the context now and then as well: it can end because a parent
      // context was cancelled, which does not notify our condition variable.
      while (queue_.empty() && !closed_ && !ctx_.Done())
        cv_.wait_for(lk, std::chrono::milliseconds(200));
      if (closed_ || ctx_.Done()) {
        // The last one out wakes anyone waiting for the queue to drain:
        // nobody is left to drain it.
        if (--alive_ == 0) idle_cv_.notify_all();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      // Runs without the lock; a throwing task is logged and the worker carries on.
      task(ctx_);
    } catch (const std::exception& e) {
      log::Err("worker {} panic: {}", n, e.what());
    } catch (...) {
      log::Err("worker {} panic: {}", n, "unknown exception");
    }
    {
      std::lock_guard lk(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }
}

std::unique_ptr<WorkerPool> HxNewPool(const Context& ctx, int workers, std::size_t queue_size) {
  return std::make_unique<WorkerPool>(ctx, workers, queue_size);
}

namespace {
std::atomic<WorkerPool*> g_pool{nullptr};
}

WorkerPool* hxpool() { return g_pool.load(std::memory_order_acquire); }
void SetHxpool(WorkerPool* pool) { g_pool.store(pool, std::memory_order_release); }

}  // namespace hx
