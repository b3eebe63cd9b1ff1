/*
 * Tests the small utilities: the canonical string form of OptionSet, the shapes of random values,
 * Stack removal order, WorkerPool admission, cancellation and shutdown draining, and Context
 * cancellation and deadlines. The pool tests hold the only worker busy with a spinning first task,
 * coordinated through atomics, so the queue's state is known whenever Submit is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include "testing/support.h"
#include "util/option_set.h"
#include "util/random.h"
#include "util/stack.h"
#include "util/worker_pool.h"

namespace hx {
namespace {

TEST(OptionSet, StringFormIsCanonical) {
  EXPECT_EQ(OptionSetFromString("").AsString(), "");
  OptionSet o;
  o.Set(0, true);
  o.Set(89, true);
  // Bit 0 and bit 89 map to the first and last characters; the string lists set bits in alphabet
  // order whatever order the input had.
  EXPECT_EQ(o.AsString(), "A~");
  EXPECT_EQ(OptionSetFromString("~A"), o);
  EXPECT_EQ(OptionSetFromString("aB").AsString(), "Ba");
  EXPECT_EQ(OptionSetFromString("A %'\"\\").AsString(), "A");  // not in the alphabet: ignored
  // Bits outside 0 to 89 read as false and Set ignores them, so the string stays unchanged.
  EXPECT_FALSE(o.Get(90));
  EXPECT_FALSE(o.Get(-1));
  o.Set(90, true);
  EXPECT_EQ(o.AsString(), "A~");
  OptionSet all;
  for (int i = 0; i < 90; ++i) all.Set(i, true);
  EXPECT_EQ(all.AsString(), OptionSet::kAlphabet);
  EXPECT_EQ(OptionSetFromString(all.AsString()), all);
}

TEST(Random, ValuesHaveTheirShapes) {
  EXPECT_EQ(PasswordSyllable(0), "ba");
  EXPECT_EQ(PasswordSyllable(10), "cha");
  EXPECT_EQ(PasswordSyllable(69), "sha");
  EXPECT_EQ(PasswordSyllable(97), "zu");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string p = GenerateRandomPassword();
    // Each password is 11 to 15 lowercase letters and digits ending in three digits; 200 auth
    // strings of 32 characters must all differ.
    ASSERT_GE(p.size(), 11u);
    ASSERT_LE(p.size(), 15u);
    for (char c : p) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << p;
    for (size_t k = p.size() - 3; k < p.size(); ++k) ASSERT_TRUE(p[k] >= '0' && p[k] <= '9') << p;
    auto n = GenerateRandomConfirmationNumber();
    ASSERT_GE(n, 1000000);
    ASSERT_LE(n, 9999999);
    std::string a = GenerateRandomAuthString();
    ASSERT_EQ(a.size(), 32u);
    seen.insert(a);
  }
  EXPECT_EQ(seen.size(), 200u);
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  // Version nibble 4 at position 14 and variant 8, 9, a or b at position 19, as a random UUID
  // requires.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(RandomBelow(7), 7u);
}

TEST(Stack, RemoveMostRecentKeepsOrder) {
  Stack<std::string> s;
  EXPECT_FALSE(s.Pop().has_value());
  for (const char* t : {"b", "i", "b", "u"}) s.Push(t);
  // Removes the second "b", the most recent one, leaving b, i, u.
  EXPECT_TRUE(s.RemoveMostRecent("b"));
  EXPECT_FALSE(s.RemoveMostRecent("x"));
  EXPECT_EQ(*s.Pop(), "u");
  EXPECT_EQ(*s.Pop(), "i");
  EXPECT_EQ(*s.Peek(), "b");
}

TEST(WorkerPool, RefusesWhenFullOrShutDownAndSurvivesThrowingTasks) {
  auto pool = HxNewPool(Context::Background(), 1, 2);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<int> done{0};
  // Occupy the only worker, then fill the queue.
  ASSERT_TRUE(pool->Submit([&](const Context&) {
    started = true;
    while (!release) std::this_thread::yield();
    ++done;
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  // This task throws; the worker must log it and go on to the next.
  ASSERT_TRUE(pool->Submit([&](const Context&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool->Submit([&](const Context&) { ++done; }));
  // The worker is busy and the queue holds its capacity of two, so this is refused.
  EXPECT_FALSE(pool->Submit([](const Context&) {}));
  release = true;
  EXPECT_TRUE(pool->WaitIdle(std::chrono::seconds(10)));
  EXPECT_GE(done.load(), 2);  // the task after the throwing one still ran
  pool->Shutdown();
  // After Shutdown every Submit is refused.
  EXPECT_FALSE(pool->Submit([](const Context&) {}));
}

TEST(WorkerPool, StopsWhenItsContextEnds) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto pool = HxNewPool(ctx, 2, 8);
  std::atomic<bool> started{false}, saw_cancel{false};
  ASSERT_TRUE(pool->Submit([&](const Context& c) {
    started = true;
    // Returns once the pool's context ends; that context derives from ctx, so cancelling ctx
    // reaches it.
    c.Wait();
    saw_cancel = true;
  }));
  // A task still queued when the context ends is dropped, so wait until it runs.
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  cancel();
  EXPECT_TRUE(testing::WaitFor([&] { return saw_cancel.load(); }));
  EXPECT_FALSE(pool->Submit([](const Context&) {}));
  pool->Shutdown();
}

// Process shutdown: the signal ends the main context, not the pool's. Work
// queued before and during the grace period still runs, and draining an
// idle pool, or one whose workers are gone, returns at once.
TEST(WorkerPool, DrainAtShutdownRunsQueuedTasksAndNeverStalls) {
  auto [main_ctx, signal] = Context::Background().WithCancel();
  auto pool = HxNewPool(Context::Background(), 1, 8);
  std::atomic<bool> release{false}, started{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit([&](const Context&) {
    started = true;
    while (!release) std::this_thread::yield();
    ++ran;
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  // Each counts itself only if the pool's context is still live when it runs, showing the main
  // context's end does not reach the pool.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Submit([&](const Context& c) { ran += c.Done() ? 0 : 1; }));
  signal();
  ASSERT_TRUE(main_ctx.Done());
  // A request finishing in its grace period can still queue work.
  EXPECT_TRUE(pool->Submit([&](const Context& c) { ran += c.Done() ? 0 : 1; }));
  release = true;
  EXPECT_TRUE(pool->Drain(std::chrono::seconds(30)));
  // One blocking task, three queued before the signal and one after make five.
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(pool->Submit([](const Context&) {}));


  // Idle: returns at once.
  auto idle = HxNewPool(Context::Background(), 2, 8);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle->Drain(std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

  // Workers stopped by the end of the pool's own context leave a queued
  // task nobody will run: the drain gives up at once instead of waiting.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto gone = HxNewPool(ctx, 1, 8);
  started = false;
  release = false;
  ASSERT_TRUE(gone->Submit([&](const Context&) {
    started = true;
    while (!release) std::this_thread::yield();
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  // Queued behind the blocker; once cancel ends the context, the worker returns without running
  // it.
  ASSERT_TRUE(gone->Submit([](const Context&) {}));
  cancel();
  release = true;
  t0 = std::chrono::steady_clock::now();
  // WaitIdle sees no worker left and stops waiting, so Drain reports false well before its 60
  // seconds.
  EXPECT_FALSE(gone->Drain(std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(Context, CancelPropagatesAndDeadlinesExpire) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto child = parent.WithValue(std::string(kContextValKey), "rq:1");
  auto [grandchild, c2] = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.Done());
  EXPECT_EQ(grandchild.Value(kContextValKey), "rq:1");
  cancel();
  EXPECT_TRUE(grandchild.Done());
  // Cancelling the parent reaches the grandchild through the value and timeout layers, which keep
  // the value.
  EXPECT_EQ(grandchild.Err()->What(), "context canceled");
  // A negative timeout yields a context that is already done.
  auto [late, c3] = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err()->What(), "context deadline exceeded");
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace hx
