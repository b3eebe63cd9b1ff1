/*
 * Keeps contexts as a tree of shared nodes. A child holds a strong pointer to its parent, and the
 * parent lists the child by weak pointer. Cancelling walks down those weak pointers, setting flags
 * and waking waiters. Deadlines are copied into a child when it is made, and value lookups walk up
 * the parent pointers. Only the cancelled flag and the child list change after creation, each
 * under its node's own mutex.
 */
#include "util/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace hx {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::string value;
  bool has_value = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<Node>> children;
  // Child-list size that triggers dropping expired entries; after a prune it becomes twice the
  // live count, at least 16, so 20 live children left sets it to 40 and pruning cost stays
  // amortised.
  size_t prune_at = 16;
};

namespace {

using Node = Context::Node;

// Uses an explicit stack instead of recursion. A node already cancelled is skipped with its
// subtree, and swapping out its children empties the list so the walk goes on without holding the
// lock.
void CancelTree(const std::shared_ptr<Node>& root) {
  std::vector<std::shared_ptr<Node>> todo{root};
  while (!todo.empty()) {
    auto n = std::move(todo.back());
    todo.pop_back();
    std::vector<std::weak_ptr<Node>> kids;
    {
      std::lock_guard lk(n->mu);
      if (n->cancelled) continue;
      n->cancelled = true;
      kids.swap(n->children);
    }
    n->cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) todo.push_back(std::move(k));
  }
}

std::shared_ptr<Node> NewChild(const std::shared_ptr<Node>& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent;
  n->deadline = parent->deadline;
  bool parent_cancelled;
  {
    std::lock_guard lk(parent->mu);
    parent_cancelled = parent->cancelled;
    if (!parent_cancelled) {
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
        parent->prune_at = std::max<size_t>(16, parent->children.size() * 2);
      }
      parent->children.push_back(n);
    }
  }
  // A child of an already cancelled parent starts cancelled, since no later CancelTree would reach
  // it; no lock is needed because no other thread can see the node yet.
  if (parent_cancelled) n->cancelled = true;
  return n;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = NewChild(node_);
  std::weak_ptr<Node> w = n;
  // The cancel function holds only a weak pointer, so it does not keep the context alive; calling
  // it after every handle is gone does nothing, and calling it twice is harmless.
  return {Context(n), [w] {
            if (auto s = w.lock()) CancelTree(s);
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point deadline) const {
  auto n = NewChild(node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  std::weak_ptr<Node> w = n;
  return {Context(n), [w] {
            if (auto s = w.lock()) CancelTree(s);
          }};
}

Context Context::WithValue(std::string key, std::string value) const {
  auto n = NewChild(node_);
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(n);
}

bool Context::Done() const {
  {
    std::lock_guard lk(node_->mu);
    if (node_->cancelled) return true;
  }
  return node_->deadline && Clock::now() >= *node_->deadline;
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lk(node_->mu);
    if (node_->cancelled) return Error("context canceled");
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return Error("context deadline exceeded");
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<std::string> Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->has_value && n->key == key) return n->value;
  return std::nullopt;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // Sleeps at most until the deadline, because nothing notifies the condition variable when a
  // deadline passes; the predicate absorbs spurious wakeups.
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  std::unique_lock lk(node_->mu);
  node_->cv.wait_until(lk, until, [&] { return node_->cancelled; });
  if (node_->cancelled) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

}  // namespace hx
