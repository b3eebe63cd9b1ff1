// The MySQL client: single connections (`Conn`), a connection pool (`Pool`),
// connections borrowed from it (`Lease`) and transactions (`Tx`), over
// MariaDB Connector/C.
//
// Statements are always prepared with bound parameters (`?`, `:name` with
// Named(), lists with In()); each connection keeps its prepared statements
// in a small cache keyed by the SQL text. Every connection is set up with
// utf8mb4, time_zone '+00:00', a strict sql_mode and LOCAL INFILE off, and
// talks TCP (also for "localhost"). Scripts of several statements run only
// on a connection opened with `multi_statements`.
//
// Deadlines: a statement never starts once its context is done, and a
// statement still running when the context's deadline passes (or the
// context is cancelled) is stopped on the server with KILL QUERY; the call
// then fails with the context's error.
//
// Errors from the server or the client library carry the MySQL error
// number (Error::mysql_errno()) and read "Error 1146 (42S02): ...".
//
// Thread safety: a Pool is safe for all threads. A Conn, Lease or Tx belongs
// to one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/mysql/types.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::mysql {

struct ConnectOptions {
  std::string host = "127.0.0.1";  // "name", "name:port", "[v6addr]:port"; port 3306 by default
  std::string user;
  std::string password;
  std::string database;          // may be empty (no default database)
  bool multi_statements = false;  // allow ExecScript (the private preparation connection only)
  std::chrono::seconds connect_timeout{10};
};

// Limits of a pool; a value of 0 or less turns the respective limit off
// (max_idle <= 0 keeps no idle connection).
struct PoolOptions {
  int max_open = 100;
  int max_idle = 10;
  std::chrono::seconds max_idle_time{-1};
  std::chrono::seconds max_lifetime{-1};
};

// The variadic statement calls shared by Conn, Pool, Lease and Tx:
//   x.Exec(ctx, "UPDATE t SET a = ? WHERE id = ?", a, id)
//   x.Query(ctx, "SELECT ... WHERE id IN (?)", In(ids))
//   x.QueryRow(ctx, "SELECT ... WHERE id = :id", Named("id", 4))
// QueryRow fails with kErrNoRows when there is no row and returns the first
// row otherwise.
template <class D>
class Executor {
 public:
  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, A&&... a) {
    std::array<Arg, sizeof...(A)> args{Arg(std::forward<A>(a))...};
    return Self().ExecArgs(ctx, sql, args);
  }
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, A&&... a) {
    std::array<Arg, sizeof...(A)> args{Arg(std::forward<A>(a))...};
    return Self().QueryArgs(ctx, sql, args);
  }
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, A&&... a) {
    std::array<Arg, sizeof...(A)> args{Arg(std::forward<A>(a))...};
    auto rows = Self().QueryArgs(ctx, sql, args);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(Error(kErrNoRows, std::string(kErrNoRows.name)));
    return std::move(rows->front());
  }

 private:
  D& Self() { return static_cast<D&>(*this); }
};

class Watchdog;

// One connection to the server.
class Conn : public Executor<Conn> {
 public:
  static Result<std::unique_ptr<Conn>> Connect(const ConnectOptions& opts);
  // `watchdog` is shared by the connections of one pool.
  static Result<std::unique_ptr<Conn>> Connect(const ConnectOptions& opts,
                                               std::shared_ptr<Watchdog> watchdog);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);

  // Runs a script of statements separated by ";" in one request ("#" and
  // "--" comments allowed) and checks the outcome of every statement; the
  // first failing one is reported as "statement N: <server error>". Needs
  // `multi_statements`.
  Result<void> ExecScript(const Context& ctx, std::string_view script);

  // One statement sent as text, without arguments, its results discarded
  // (transaction control, session settings). Never for outside values.
  Result<void> ExecText(const Context& ctx, std::string_view sql);

  // Round trip to the server.
  Result<void> Ping(const Context& ctx);

  // A connection is broken once the link failed; a pool discards it.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  std::uint64_t server_thread_id() const;
  Clock::time_point created() const { return created_; }
  std::size_t cached_statements() const;

  struct Impl;  // opaque

 private:
  Conn();
  std::unique_ptr<Impl> impl_;
  bool broken_ = false;
  Clock::time_point created_;
};

class Pool;
class Tx;

// A connection borrowed from a pool, given back when the Lease goes away.
// It is discarded instead when it broke, or when the Lease is destroyed
// while an exception is in flight (its state is then unknown).
class Lease : public Executor<Lease> {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return conn_->ExecArgs(ctx, sql, args);
  }
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return conn_->QueryArgs(ctx, sql, args);
  }
  Conn& conn() { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now (or discards it when broken).
  void Release();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  int exceptions_ = 0;
};

// A transaction on one pooled connection. Commit() commits when live and
// clears "live"; if the commit fails the error is logged and returned and
// the transaction stays live, so the Rollback() that follows still rolls
// back. Rollback() does nothing once not live. The destructor rolls back,
// so every way out of a scope that did not commit undoes the work.
class Tx : public Executor<Tx> {
 public:
  Tx(Tx&& o) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx() { Rollback(); }

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return lease_.ExecArgs(ctx, sql, args);
  }
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    return lease_.QueryArgs(ctx, sql, args);
  }
  Result<void> Commit();
  void Rollback();
  bool live() const { return live_; }

 private:
  friend class Pool;
  Tx(Lease lease, Context ctx) : lease_(std::move(lease)), ctx_(std::move(ctx)) {}
  Lease lease_;
  Context ctx_;
  bool live_ = true;
};

class Pool : public Executor<Pool>, public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and checks the settings with one connection, which is
  // kept as the first idle one.
  static Result<std::shared_ptr<Pool>> Open(ConnectOptions opts, PoolOptions limits);
  ~Pool();

  // A connection: an idle one, a new one while below max_open, or the next
  // one given back (waiting no longer than the context allows).
  Result<Lease> Acquire(const Context& ctx);
  // Begins a transaction (server's default isolation level).
  Result<Tx> Begin(const Context& ctx);

  // One statement on a connection borrowed for the call.
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args);

  void SetLimits(PoolOptions limits);
  // Closes the idle connections; borrowed ones are closed when given back
  // and later Acquire calls fail.
  void Close();

  struct Stats {
    int open = 0;  // connections in existence (idle and borrowed)
    int idle = 0;
  };
  Stats stats() const;
  const ConnectOptions& options() const { return opts_; }

 private:
  friend class Lease;
  struct State;
  Pool(ConnectOptions opts, PoolOptions limits);
  void Give(std::unique_ptr<Conn> conn, bool discard);
  void Sweep();
  ConnectOptions opts_;
  std::shared_ptr<Watchdog> watchdog_;
  std::unique_ptr<State> st_;
};

// "host:port" -> ("host", port); "[::1]:33" -> ("::1", 33); default 3306.
Result<std::pair<std::string, unsigned>> SplitHostPort(std::string_view host);

// The error value for the client library's current error on `mysql`
// (exposed for the few callers that use the C API directly).
Error ServerError(unsigned errnum, std::string_view sqlstate, std::string_view message);

}  // namespace hx::mysql
