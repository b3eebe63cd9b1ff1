/*
 * Wraps the MySQL client library in three layers. Conn is one connection with an LRU cache of
 * prepared statements: parameterized calls go through RunStatement (rewrite, prepare, bind,
 * execute, fetch), and text queries and scripts go through DrainResults. Deadlines are enforced by
 * a shared Watchdog thread that sends KILL QUERY over its own connection. A statement is armed
 * before it executes and disarmed afterwards, and a statement that was killed reports the
 * context's error. Pool hands out connections as Leases, keeps a count of open connections under a
 * mutex, and runs a sweeper that retires stale connections; Tx holds one Lease from START
 * TRANSACTION until COMMIT or ROLLBACK.
 */
#include "platform/mysql/client.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logging.h"
#include "platform/mysql/sql_text.h"

namespace hx::mysql {

namespace {

// Strict mode turns silent truncation and invalid dates into errors.
constexpr const char* kInitCommand =
    "SET time_zone = '+00:00', sql_mode = 'STRICT_TRANS_TABLES,STRICT_ALL_TABLES,"
    "NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";

// Prepared statements kept per connection. The server caps prepared
// statements across all connections (max_prepared_stmt_count, 16382 by
// default), so a pool of 100 must stay well below that.
constexpr std::size_t kStatementCacheSize = 64;

// The flag makes library initialisation happen once per process, even when several threads open
// connections at the same moment.
std::once_flag g_library_once;

void InitLibrary() {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors of the client library itself (lost link, protocol trouble) leave
// the connection in an unknown state.
bool BreaksConnection(unsigned n) {
  return (n >= 2000 && n < 3000) || n == ER_CONNECTION_KILLED || n == ER_SERVER_SHUTDOWN;
}

// Both overloads read the error number, SQLSTATE and message left by the last call on that handle.
Error ErrorOf(MYSQL* m) { return ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error ErrorOf(MYSQL_STMT* s) {
  return ServerError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// The date comes from flooring the instant to whole days and the time of day from the remainder,
// in microseconds. For example, an instant 90 minutes after midnight gives hour 1, minute 30.
// Flooring rather than truncating keeps the time of day non-negative for instants before the
// epoch. The memset clears neg and the fields not set below.
MYSQL_TIME ToMysqlTime(Time t) {
  using namespace std::chrono;
  MYSQL_TIME mt;
  std::memset(&mt, 0, sizeof mt);
  auto d = floor<days>(t);
  year_month_day ymd{d};
  hh_mm_ss<microseconds> tod{t - d};
  mt.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  mt.month = static_cast<unsigned>(ymd.month());
  mt.day = static_cast<unsigned>(ymd.day());
  mt.hour = static_cast<unsigned>(tod.hours().count());
  mt.minute = static_cast<unsigned>(tod.minutes().count());
  mt.second = static_cast<unsigned>(tod.seconds().count());
  mt.second_part = static_cast<unsigned long>(tod.subseconds().count());
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

Time FromMysqlTime(const MYSQL_TIME& mt) {
  // A zero date (possible in old data) reads as the first instant of year 1.
  if (mt.year == 0 || mt.month == 0 || mt.day == 0) return MakeTime(1, 1, 1);
  return MakeTime(static_cast<int>(mt.year), mt.month, mt.day, static_cast<int>(mt.hour),
                  static_cast<int>(mt.minute), static_cast<int>(mt.second),
                  static_cast<int>(mt.second_part));
}

// A transparent hash, together with std::equal_to<>, lets cache.find take a string_view without
// building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// The SQLSTATE is left out when it is empty or "00000". With errno 7, the message reads "Error 7:
// msg" in that case and "Error 7 (S): msg" otherwise.
Error ServerError(unsigned errnum, std::string_view sqlstate, std::string_view message) {
  if (sqlstate.empty() || sqlstate == "00000")
    return Error(fmt::format("Error {}: {}", errnum, message)).WithMysqlErrno(errnum);
  return Error(fmt::format("Error {} ({}): {}", errnum, sqlstate, message)).WithMysqlErrno(errnum);
}

// Examples: "[::1]:3307" gives ("::1", 3307) and "db:3307" gives ("db", 3307). A bare "::1" has
// two colons, so all of it is the host, with port 3306. An empty host such as "" or ":3307"
// becomes 127.0.0.1. An empty port after a colon keeps 3306, and "[::1]x" fails.
Result<std::pair<std::string, unsigned>> SplitHostPort(std::string_view host) {
  std::string name;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail("bad database host {}", host);
    name = std::string(host.substr(1, close - 1));
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Fail("bad database host {}", host);
      port = host.substr(close + 2);
    }
  } else if (auto colon = host.find(':');
             colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    name = std::string(host.substr(0, colon));
    port = host.substr(colon + 1);
  } else {
    name = std::string(host);
  }
  if (name.empty()) name = "127.0.0.1";
  unsigned p = 3306;
  if (!port.empty()) {
    p = 0;
    for (char c : port) {
      // Testing p before the multiply stops a long digit string from overflowing: once p passes
      // 65535, the next digit fails. The check after the loop catches a final digit that goes past
      // the range, and also port 0.
      if (c < '0' || c > '9' || p > 65535) return Fail("bad port in database host {}", host);
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return Fail("bad port in database host {}", host);
  }
  return std::make_pair(std::move(name), p);
}

// ---------------------------------------------------------------------------
// Watchdog: stops statements that outlive their context. It keeps the
// running statements that have a deadline; at the deadline (or when the
// context is cancelled, checked a few times a second) it sends KILL QUERY
// for the statement's server thread over a connection of its own. The kill
// is sent while the lock is held, so a statement that finishes meanwhile
// cannot go on to its next statement before the kill has landed.

class Watchdog {
 public:
  // The watchdog keeps its own copy of the options, used only to open the connection that sends
  // kills.
  explicit Watchdog(ConnectOptions opts) : opts_(std::move(opts)) { opts_.multi_statements = false; }
  ~Watchdog() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (killer_) mysql_close(killer_);
  }

  // The thread is started lazily by the first armed statement. Tokens start at 1, so Conn::Impl
  // can use 0 to mean "not armed".
  std::uint64_t Arm(const Context& ctx, std::uint64_t server_thread, Clock::time_point deadline) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    std::uint64_t token = next_++;
    entries_.emplace(token, Entry{ctx, server_thread, deadline, false});
    // The loop looks at every entry when it wakes; waking it costs two
    // context switches per statement, so only do so when this deadline
    // comes before its next planned look.
    if (deadline < wake_at_) cv_.notify_one();
    return token;
  }

  // True when the statement was killed.
  bool Disarm(std::uint64_t token) {
    // Because this erases under the same lock that Loop holds while it kills, no kill for this
    // token can be sent once Disarm returns. An unknown token yields false.
    std::lock_guard lk(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return false;
    bool fired = it->second.fired;
    entries_.erase(it);
    return fired;
  }

 private:
  struct Entry {
    Context ctx;
    std::uint64_t server_thread;
    Clock::time_point deadline;
    bool fired;
  };

  void Loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    auto last_busy = Clock::now();
    while (!st.stop_requested()) {
      auto now = Clock::now();
      // The loop sleeps only after 5 seconds without entries. That wait ends on a stop request or
      // once an entry is present.
      if (entries_.empty() && now - last_busy > kIdleBeforeSleep) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lk, st, [&] { return !entries_.empty(); });
        continue;
      }
      if (!entries_.empty()) last_busy = now;
      // Each pass wakes at the earlier of 200ms from now and the nearest pending deadline; a
      // deadline 50ms away means a wake-up in 50ms.
      auto wake = now + kPollInterval;
      for (auto& [token, e] : entries_) {
        // A fired entry stays until Disarm removes it, so each statement is killed at most once.
        if (e.fired) continue;
        if (now >= e.deadline || e.ctx.Done()) {
          Kill(e.server_thread);
          e.fired = true;
        } else {
          wake = std::min(wake, e.deadline);
        }
      }
      wake_at_ = wake;
      cv_.wait_until(lk, st, wake, [] { return false; });
    }
  }

  // Cancelled contexts are noticed within kPollInterval. After a quiet
  // kIdleBeforeSleep the loop sleeps until the next statement arrives.
  static constexpr auto kPollInterval = std::chrono::milliseconds(200);
  static constexpr auto kIdleBeforeSleep = std::chrono::seconds(5);

  // The kill connection is opened lazily and reopened when a ping fails. Its 5-second timeouts
  // bound how long the watchdog lock can be held by one kill. If connecting fails the kill is
  // skipped, but the caller still marks the entry fired.
  void Kill(std::uint64_t server_thread) {
    if (!killer_ || mysql_ping(killer_) != 0) {
      if (killer_) mysql_close(killer_);
      killer_ = nullptr;
      auto hp = SplitHostPort(opts_.host);
      if (!hp) return;
      MYSQL* m = mysql_init(nullptr);
      unsigned proto = MYSQL_PROTOCOL_TCP;
      unsigned timeout = 5;
      mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
      if (!mysql_real_connect(m, hp->first.c_str(), opts_.user.c_str(), opts_.password.c_str(),
                              nullptr, hp->second, nullptr, 0)) {
        log::Warn("database: cannot stop a statement past its deadline: {}", ErrorOf(m));
        mysql_close(m);
        return;
      }
      killer_ = m;
    }
    std::string q = fmt::format("KILL QUERY {}", server_thread);
    if (mysql_real_query(killer_, q.data(), q.size()) != 0) {
      unsigned n = mysql_errno(killer_);
      // ER_NO_SUCH_THREAD is not logged; it arises when the target thread is already gone.
      if (n != ER_NO_SUCH_THREAD) log::Warn("database: {} failed: {}", q, ErrorOf(killer_));
    }
  }

  ConnectOptions opts_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
  // Arm compares each new deadline with this value to decide whether to notify.
  Clock::time_point wake_at_ = Clock::time_point::max();  // the loop's next look; max while asleep
  MYSQL* killer_ = nullptr;
  std::jthread thread_;  // last: stopped before the rest goes
};

// ---------------------------------------------------------------------------
// Conn

struct Conn::Impl {
  MYSQL* m = nullptr;
  ConnectOptions opts;
  std::shared_ptr<Watchdog> watchdog;
  struct Cached {
    MYSQL_STMT* stmt;
    std::list<std::string>::iterator lru;
  };
  // The cache is keyed by SQL text. Each entry keeps an iterator into lru, so a hit moves to the
  // front in constant time.
  std::unordered_map<std::string, Cached, StringHash, std::equal_to<>> cache;
  std::list<std::string> lru;  // front = most recently used

  // Cached statements are closed before the connection they belong to.
  ~Impl() {
    for (auto& [sql, c] : cache) mysql_stmt_close(c.stmt);
    if (m) mysql_close(m);
  }

  // Forget closes the statement and removes both its map entry and its list entry; it does nothing
  // for SQL that is not cached.
  void Forget(std::string_view sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) return;
    mysql_stmt_close(it->second.stmt);
    lru.erase(it->second.lru);
    cache.erase(it);
  }

  // On a hit, splice moves the entry to the front without invalidating the stored iterator. A
  // failed init, or a prepare error from the client library, marks the connection broken.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, bool& broken) {
    if (auto it = cache.find(sql); it != cache.end()) {
      lru.splice(lru.begin(), lru, it->second.lru);
      return it->second.stmt;
    }
    MYSQL_STMT* s = mysql_stmt_init(m);
    if (!s) {
      broken = true;
      return std::unexpected(ErrorOf(m));
    }
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
      Error e = ErrorOf(s);
      if (BreaksConnection(e.mysql_errno())) broken = true;
      mysql_stmt_close(s);
      return std::unexpected(std::move(e));
    }
    while (cache.size() >= kStatementCacheSize) Forget(lru.back());
    // Eviction from the back happens before the insert, so the cache never holds more than 64
    // statements.
    lru.emplace_front(sql);
    cache.emplace(lru.front(), Cached{s, lru.begin()});
    return s;
  }

  // Watchdog registration for a statement under `ctx`; 0 when the context
  // has no deadline.
  std::uint64_t Arm(const Context& ctx) {
    // A Conn opened without a pool creates its own watchdog on first use. The kill target is this
    // connection's server thread id.
    auto dl = ctx.Deadline();
    if (!dl) return 0;
    if (!watchdog) watchdog = std::make_shared<Watchdog>(opts);
    return watchdog->Arm(ctx, mysql_thread_id(m), *dl);
  }
  // Token 0 short-circuits the call, so a watchdog that was never created is never dereferenced.
  bool Disarm(std::uint64_t token) { return token != 0 && watchdog->Disarm(token); }
};

namespace {

// The server's error is wrapped in the context's own message, or in "context deadline exceeded"
// when the context reports no error yet.
Error Interrupted(const Context& ctx, Error cause) {
  std::string why = "context deadline exceeded";
  if (auto e = ctx.Err()) why = e->message();
  return Error::Wrap(why, std::move(cause));
}

// Parameter buffers for one execution.
struct ParamBinds {
  // Values are kept in vectors parallel to binds and sized once, so the pointers stored in binds
  // stay valid through execute. Text and Bytes point into the Arg itself, so the args must outlive
  // the execution.
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  explicit ParamBinds(const std::vector<const Arg*>& args)
      : binds(args.size()), ints(args.size()), doubles(args.size()), times(args.size()),
        lengths(args.size()) {
    // Zeroing leaves is_null, length and the other unset fields null or zero for every bind.
    if (!binds.empty()) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Arg& a = *args[i];
      MYSQL_BIND& b = binds[i];
      switch (a.kind()) {
        case Arg::Kind::Null:
        case Arg::Kind::List:  // only reachable for an empty list nested wrongly
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Arg::Kind::Int:
          ints[i] = a.int_value();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Arg::Kind::Uint:
          ints[i] = static_cast<long long>(a.uint_value());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          // An unsigned value travels as the bit pattern of a long long with is_unsigned set, so
          // values above the signed maximum pass through unchanged.
          b.is_unsigned = 1;
          break;
        case Arg::Kind::Double:
          doubles[i] = a.double_value();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Arg::Kind::Text:
          lengths[i] = a.text().size();
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(a.text().data());
          b.buffer_length = a.text().size();
          b.length = &lengths[i];
          break;
        case Arg::Kind::Bytes:
          lengths[i] = a.blob().size();
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = const_cast<char*>(a.blob().data());
          b.buffer_length = a.blob().size();
          b.length = &lengths[i];
          break;
        case Arg::Kind::Instant:
          times[i] = ToMysqlTime(a.time());
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
      }
    }
  }
};

// Reads the whole result of an executed statement.
Result<Rows> FetchRows(MYSQL_STMT* st) {
  // No metadata with errno 0 means the statement produces no result set, which gives an empty
  // Rows.
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) return std::unexpected(ErrorOf(st));
    return Rows{};
  }
  // The guard frees both the stored result and the metadata on every return path, errors included.
  struct MetaGuard {
    MYSQL_RES* r;
    MYSQL_STMT* s;
    ~MetaGuard() {
      mysql_stmt_free_result(s);
      mysql_free_result(r);
    }
  } guard{meta, st};

  // Storing the whole result on the client makes num_rows available for reserve, and lets
  // oversized cells be fetched again column by column.
  if (mysql_stmt_store_result(st) != 0) return std::unexpected(ErrorOf(st));
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // Every row shares this one vector of column names.
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);

  enum class K { Int, Uint, Double, Time, Bytes };
  struct Col {
    K kind = K::Bytes;
    long long i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string buf;
    unsigned long len = 0;
    my_bool null = 0;
    my_bool error = 0;
  };
  std::vector<Col> cols(n);
  std::vector<MYSQL_BIND> binds(n);
  if (n > 0) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * n);
  for (unsigned i = 0; i < n; ++i) {
    Col& c = cols[i];
    MYSQL_BIND& b = binds[i];
    b.length = &c.len;
    b.is_null = &c.null;
    b.error = &c.error;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        // All integer column types are fetched as 64-bit values, signed or unsigned according to
        // UNSIGNED_FLAG.
        c.kind = (fields[i].flags & UNSIGNED_FLAG) ? K::Uint : K::Int;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.kind == K::Uint;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        c.kind = K::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        c.kind = K::Time;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.t;
        break;
      default:
        c.kind = K::Bytes;
        // The buffer is the declared column length clamped to 16..256 bytes, so a 1020-byte column
        // gets 256 and a 4-byte one gets 16. Longer values are fetched again below.
        c.buf.resize(std::clamp<unsigned long>(fields[i].length, 16, 256));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
        break;
    }
  }
  // A result with zero columns skips binding entirely.
  if (n > 0 && mysql_stmt_bind_result(st, binds.data()) != 0) return std::unexpected(ErrorOf(st));

  Rows rows;
  rows.reserve(mysql_stmt_num_rows(st));
  while (true) {
    int rc = mysql_stmt_fetch(st);
    // Any return other than no-data or 1 falls through, including a truncation report. Truncated
    // text cells are caught by the length check below.
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return std::unexpected(ErrorOf(st));
    std::vector<Value> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      Col& c = cols[i];
      // A NULL cell keeps its default-constructed Value.
      if (c.null) continue;
      switch (c.kind) {
        case K::Int:
          cells[i] = static_cast<std::int64_t>(c.i);
          break;
        case K::Uint:
          cells[i] = static_cast<std::uint64_t>(c.i);
          break;
        case K::Double:
          cells[i] = c.d;
          break;
        case K::Time:
          cells[i] = FromMysqlTime(c.t);
          break;
        case K::Bytes:
          // len holds the value's full length even when the buffer was too small, so comparing it
          // with the buffer size detects truncation.
          if (c.len <= c.buf.size()) {
            cells[i] = std::string(c.buf.data(), c.len);
          } else {
            // Longer than the bound buffer: fetch this cell on its own.
            std::string big(c.len, '\0');
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            unsigned long got = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = big.data();
            one.buffer_length = big.size();
            one.length = &got;
            // The column is read from offset 0 into a buffer of exactly c.len bytes; a 1000-byte
            // text value bound to 256 bytes is read here in full.
            if (mysql_stmt_fetch_column(st, &one, i, 0) != 0) return std::unexpected(ErrorOf(st));
            big.resize(std::min<unsigned long>(got, big.size()));
            cells[i] = std::move(big);
          }
          break;
      }
    }
    rows.emplace_back(names, std::move(cells));
  }
  return rows;
}

}  // namespace

// created_ is what the pool compares with max_lifetime.
Conn::Conn() : impl_(std::make_unique<Impl>()), created_(Clock::now()) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Connect(const ConnectOptions& opts) {
  return Connect(opts, nullptr);
}

// TCP is forced, local infile is turned off, and the init command runs on the new session. The
// connect timeout is at least 1, so a zero option becomes 1. If connecting fails, the half-built
// Conn is destroyed and Impl's destructor closes the handle.
Result<std::unique_ptr<Conn>> Conn::Connect(const ConnectOptions& opts,
                                            std::shared_ptr<Watchdog> watchdog) {
  InitLibrary();
  auto hp = SplitHostPort(opts.host);
  if (!hp) return std::unexpected(hp.error());
  std::unique_ptr<Conn> c(new Conn());
  c->impl_->opts = opts;
  c->impl_->watchdog = std::move(watchdog);
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Fail("database: out of memory");
  c->impl_->m = m;
  unsigned proto = MYSQL_PROTOCOL_TCP;
  unsigned timeout = static_cast<unsigned>(std::max<long long>(1, opts.connect_timeout.count()));
  unsigned no_local_infile = 0;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  mysql_options(m, MYSQL_INIT_COMMAND, kInitCommand);
  // Pool::Open clears multi_statements, so only Conns connected directly can run ExecScript.
  unsigned long flags = opts.multi_statements ? CLIENT_MULTI_STATEMENTS : 0;
  if (!mysql_real_connect(m, hp->first.c_str(), opts.user.c_str(), opts.password.c_str(),
                          opts.database.empty() ? nullptr : opts.database.c_str(), hp->second,
                          nullptr, flags)) {
    return std::unexpected(ErrorOf(m));
  }
  return c;
}

std::uint64_t Conn::server_thread_id() const { return mysql_thread_id(impl_->m); }
std::size_t Conn::cached_statements() const { return impl_->cache.size(); }

namespace {

// Shared path of ExecArgs and QueryArgs: checks the context, binds,
// executes under the watchdog and hands the executed statement to `done`.
template <class T, class F>
Result<T> RunStatement(Conn::Impl& im, bool& broken, const Context& ctx, std::string_view sql,
                       std::span<const Arg> args, F&& done) {
  // The broken flag and the context are checked first, so a dead connection or an expired request
  // never reaches the server.
  if (broken) return Fail("database: connection is broken");
  if (auto e = ctx.Err()) return std::unexpected(std::move(*e));

  BoundText rewritten;
  std::vector<const Arg*> flat;
  std::string_view text = sql;
  // text views rewritten.sql, and flat is taken from it, so rewritten must live for the whole
  // call.
  if (NeedsRewrite(args)) {
    auto r = RewritePlaceholders(sql, args);
    if (!r) return std::unexpected(r.error());
    rewritten = std::move(*r);
    text = rewritten.sql;
    flat = rewritten.args;
  } else {
    flat.reserve(args.size());
    for (const Arg& a : args) flat.push_back(&a);
  }

  // The loop runs at most twice: a second pass happens only when the first execute reports
  // ER_NEED_REPREPARE.
  for (int attempt = 0;; ++attempt) {
    auto st = im.Prepare(text, broken);
    if (!st) return std::unexpected(st.error());
    MYSQL_STMT* s = *st;
    // On a count mismatch the call returns without executing, and the prepared statement stays in
    // the cache.
    if (mysql_stmt_param_count(s) != flat.size())
      return Fail("sql: statement expects {} arguments, {} given", mysql_stmt_param_count(s), flat.size());
    ParamBinds pb(flat);
    if (!flat.empty() && mysql_stmt_bind_param(s, pb.binds.data()) != 0)
      return std::unexpected(ErrorOf(s));

    // Arming just before execute and disarming only after done means fetching the rows also counts
    // against the deadline.
    std::uint64_t token = im.Arm(ctx);
    Result<T> out = Fail("not run");
    bool failed = mysql_stmt_execute(s) != 0;
    if (!failed) out = done(s);
    // Disarming before any error handling ensures the watchdog cannot fire once this statement's
    // result is being judged.
    bool killed = im.Disarm(token);

    if (failed) {
      Error e = ErrorOf(s);
      unsigned n = e.mysql_errno();
      if (BreaksConnection(n)) broken = true;
      // A statement whose execution failed may hold unread protocol
      // state; it is prepared afresh next time.
      im.Forget(text);
      // After Forget, the retry's Prepare prepares the statement again; a connection that broke is
      // not retried.
      if (n == ER_NEED_REPREPARE && attempt == 0 && !broken) continue;
      if (killed) return std::unexpected(Interrupted(ctx, std::move(e)));
      return std::unexpected(std::move(e));
    }
    if (!out) im.Forget(text);
    // A statement the watchdog fired on is reported as interrupted even when it returned a result.
    if (killed) {
      Error cause = out ? Error("statement stopped") : out.error();
      return std::unexpected(Interrupted(ctx, std::move(cause)));
    }
    // A fetch error can also come from the client library, in which case the connection is marked
    // broken.
    if (!out && BreaksConnection(out.error().mysql_errno())) broken = true;
    return out;
  }
}

}  // namespace

Result<ExecResult> Conn::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  // Affected rows and the insert id are read before any rows are drained. A statement that returns
  // rows has them stored and freed, so the connection is ready for its next statement.
  return RunStatement<ExecResult>(*impl_, broken_, ctx, sql, args, [](MYSQL_STMT* s) -> Result<ExecResult> {
    ExecResult r;
    r.rows_affected = mysql_stmt_affected_rows(s);
    r.last_insert_id = mysql_stmt_insert_id(s);
    if (mysql_stmt_field_count(s) > 0) {
      // A statement that returns rows: drain them.
      if (mysql_stmt_store_result(s) != 0) return std::unexpected(ErrorOf(s));
      mysql_stmt_free_result(s);
    }
    return r;
  });
}

Result<Rows> Conn::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  return RunStatement<Rows>(*impl_, broken_, ctx, sql, args, [](MYSQL_STMT* s) { return FetchRows(s); });
}

namespace {

// Consumes every result of a text request; `index` counts statements.
Result<void> DrainResults(MYSQL* m, int& index) {
  // mysql_next_result returns -1 when no results remain, 0 when another statement ran, and more
  // than 0 when it failed. index goes up before that check, so it names the failing statement. In
  // "A; B; C" with B failing, index is 2.
  while (true) {
    MYSQL_RES* r = mysql_store_result(m);
    if (r) {
      mysql_free_result(r);
    } else if (mysql_field_count(m) != 0) {
      return std::unexpected(ErrorOf(m));
    }
    int st = mysql_next_result(m);
    if (st < 0) return {};
    ++index;
    if (st > 0) return std::unexpected(ErrorOf(m));
  }
}

}  // namespace

// A single text query without the statement cache. In this file it is used for START TRANSACTION,
// COMMIT and ROLLBACK.
Result<void> Conn::ExecText(const Context& ctx, std::string_view sql) {
  if (broken_) return Fail("database: connection is broken");
  if (auto e = ctx.Err()) return std::unexpected(std::move(*e));
  std::uint64_t token = impl_->Arm(ctx);
  int index = 1;
  Result<void> out;
  if (mysql_real_query(impl_->m, sql.data(), sql.size()) != 0)
    out = std::unexpected(ErrorOf(impl_->m));
  else
    out = DrainResults(impl_->m, index);
  bool killed = impl_->Disarm(token);
  if (!out) {
    if (BreaksConnection(out.error().mysql_errno())) broken_ = true;
    if (killed) return std::unexpected(Interrupted(ctx, out.error()));
  } else if (killed) {
    return std::unexpected(Interrupted(ctx, Error("statement stopped")));
  }
  return out;
}

Result<void> Conn::ExecScript(const Context& ctx, std::string_view script) {
  if (!impl_->opts.multi_statements)
    return Fail("database: scripts need a connection opened for several statements");
  if (broken_) return Fail("database: connection is broken");
  if (auto e = ctx.Err()) return std::unexpected(std::move(*e));
  std::uint64_t token = impl_->Arm(ctx);
  int index = 1;
  Result<void> out;
  if (mysql_real_query(impl_->m, script.data(), script.size()) != 0)
    out = std::unexpected(ErrorOf(impl_->m));
  else
    out = DrainResults(impl_->m, index);
  bool killed = impl_->Disarm(token);
  if (!out) {
    Error e = out.error();
    if (BreaksConnection(e.mysql_errno())) broken_ = true;
    // After a failed statement the server skips the rest of the script.
    Error located = Error::Wrap(fmt::format("statement {}", index), std::move(e));
    if (killed) return std::unexpected(Interrupted(ctx, std::move(located)));
    return std::unexpected(std::move(located));
  }
  if (killed) return std::unexpected(Interrupted(ctx, Error("script stopped")));
  return out;
}

// Unlike the statement calls, Ping does not refuse a broken connection. Any ping failure marks it
// broken, whatever the error number.
Result<void> Conn::Ping(const Context& ctx) {
  if (auto e = ctx.Err()) return std::unexpected(std::move(*e));
  if (mysql_ping(impl_->m) != 0) {
    broken_ = true;
    return std::unexpected(ErrorOf(impl_->m));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Pool

struct Pool::State {
  std::mutex mu;
  std::condition_variable cv;
  PoolOptions limits;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  std::deque<Idle> idle;  // back = most recently given back
  // Counts connections that are idle, leased, or being connected; Acquire reserves a slot before
  // connecting.
  int open = 0;
  bool closed = false;
  std::condition_variable_any sweep_cv;
  std::jthread sweeper;

  // A zero or negative limit turns the check off; the same holds for IdleTooLong below.
  bool Expired(const Conn& c, Clock::time_point now) const {
    return limits.max_lifetime.count() > 0 && now - c.created() >= limits.max_lifetime;
  }
  bool IdleTooLong(const Idle& i, Clock::time_point now) const {
    return limits.max_idle_time.count() > 0 && now - i.since >= limits.max_idle_time;
  }
};

// One watchdog is shared by every connection of the pool.
Pool::Pool(ConnectOptions opts, PoolOptions limits)
    : opts_(std::move(opts)), watchdog_(std::make_shared<Watchdog>(opts_)),
      st_(std::make_unique<State>()) {
  st_->limits = limits;
}

// Close drops the idle connections first; then the sweeper is stopped so it cannot touch State
// again.
Pool::~Pool() {
  Close();
  if (st_->sweeper.joinable()) {
    st_->sweeper.request_stop();
    st_->sweeper.join();
  }
}

// One connection is made eagerly, so bad settings fail at Open. open is set to 1 before Give
// because Give decrements it on discard. SetLimits then trims idle connections (max_idle 0 closes
// this first one at once) and starts the sweeper when a timed limit is set.
Result<std::shared_ptr<Pool>> Pool::Open(ConnectOptions opts, PoolOptions limits) {
  opts.multi_statements = false;
  std::shared_ptr<Pool> p(new Pool(std::move(opts), limits));
  auto first = Conn::Connect(p->opts_, p->watchdog_);
  if (!first) return std::unexpected(first.error());
  {
    std::lock_guard lk(p->st_->mu);
    p->st_->open = 1;
  }
  p->Give(std::move(*first), false);
  p->SetLimits(limits);
  return p;
}

// doomed is declared before the lock, so it is destroyed after the lock is released: connections
// close outside the mutex. Sweep, Acquire, Give and Close follow the same pattern. Trimming starts
// at the front, with the connections given back longest ago.
void Pool::SetLimits(PoolOptions limits) {
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lk(st_->mu);
  st_->limits = limits;
  int keep = std::max(0, limits.max_idle);
  while (static_cast<int>(st_->idle.size()) > keep) {
    doomed.push_back(std::move(st_->idle.front().conn));
    st_->idle.pop_front();
    --st_->open;
  }
  bool timed = limits.max_idle_time.count() > 0 || limits.max_lifetime.count() > 0;
  if (timed && !st_->sweeper.joinable()) {
    // The sweeper is started at most once. The private mutex only satisfies the wait interface;
    // the wait lasts one second and ends early on stop.
    st_->sweeper = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lk2(m);
      while (!stop.stop_requested()) {
        st_->sweep_cv.wait_for(lk2, stop, std::chrono::seconds(1), [] { return false; });
        if (!stop.stop_requested()) Sweep();
      }
    });
  }
  st_->cv.notify_all();
}

// Idle connections past max_lifetime or max_idle_time are closed, and waiters are woken because
// open went down.
void Pool::Sweep() {
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lk(st_->mu);
  auto now = Clock::now();
  for (auto it = st_->idle.begin(); it != st_->idle.end();) {
    if (st_->Expired(*it->conn, now) || st_->IdleTooLong(*it, now)) {
      doomed.push_back(std::move(it->conn));
      it = st_->idle.erase(it);
      --st_->open;
    } else {
      ++it;
    }
  }
  if (!doomed.empty()) st_->cv.notify_all();
}

// The most recently returned idle connection is tried first. Expired, long-idle and broken ones
// are closed along the way.
Result<Lease> Pool::Acquire(const Context& ctx) {
  std::vector<std::unique_ptr<Conn>> doomed;
  std::unique_lock lk(st_->mu);
  while (true) {
    if (st_->closed) return Fail("database: the pool is closed");
    if (auto e = ctx.Err()) return std::unexpected(std::move(*e));
    auto now = Clock::now();
    while (!st_->idle.empty()) {
      State::Idle i = std::move(st_->idle.back());
      st_->idle.pop_back();
      if (st_->Expired(*i.conn, now) || st_->IdleTooLong(i, now) || i.conn->broken()) {
        doomed.push_back(std::move(i.conn));
        --st_->open;
        continue;
      }
      return Lease(shared_from_this(), std::move(i.conn));
    }
    // A max_open of 0 or less means no limit. The slot is reserved before unlocking, so concurrent
    // callers count the connection that is still being made.
    if (st_->limits.max_open <= 0 || st_->open < st_->limits.max_open) {
      ++st_->open;
      lk.unlock();
      auto c = Conn::Connect(opts_, watchdog_);
      if (!c) {
        lk.lock();
        // On failure the reserved slot is given back and one waiter is woken to try in its place.
        --st_->open;
        st_->cv.notify_one();
        return std::unexpected(c.error());
      }
      return Lease(shared_from_this(), std::move(*c));
    }
    // Wait for a connection to come back; wake now and then to notice a
    // cancelled context.
    auto until = now + std::chrono::milliseconds(100);
    // The wait is at most 100ms, or less when the context deadline comes sooner; a deadline 30ms
    // away gives a 30ms wait. Each pass rechecks closed and the context.
    if (auto dl = ctx.Deadline()) until = std::min(until, *dl);
    st_->cv.wait_until(lk, until);
  }
}

// The connection is closed instead of kept when it is discarded, broken, past max_lifetime, or the
// pool is closed or full of idle connections. One waiter is woken either way.
void Pool::Give(std::unique_ptr<Conn> conn, bool discard) {
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lk(st_->mu);
  auto now = Clock::now();
  if (discard || conn->broken() || st_->closed || st_->Expired(*conn, now) ||
      static_cast<int>(st_->idle.size()) >= std::max(0, st_->limits.max_idle)) {
    doomed.push_back(std::move(conn));
    --st_->open;
  } else {
    st_->idle.push_back({std::move(conn), now});
  }
  st_->cv.notify_one();
}

// Leased connections are not counted down here. They are closed and counted when given back,
// because Give sees closed.
void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> doomed;
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  for (auto& i : st_->idle) doomed.push_back(std::move(i.conn));
  st_->open -= static_cast<int>(st_->idle.size());
  st_->idle.clear();
  st_->cv.notify_all();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(st_->mu);
  return Stats{st_->open, static_cast<int>(st_->idle.size())};
}

// The lease returns the connection to the pool when this function returns.
Result<ExecResult> Pool::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  return lease->ExecArgs(ctx, sql, args);
}

Result<Rows> Pool::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  return lease->QueryArgs(ctx, sql, args);
}

// The lease moves into the Tx. If START TRANSACTION fails, the lease goes out of scope here and
// gives the connection back.
Result<Tx> Pool::Begin(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  if (auto r = lease->conn().ExecText(ctx, "START TRANSACTION"); !r) return std::unexpected(r.error());
  return Tx(std::move(*lease), ctx);
}

// ---------------------------------------------------------------------------
// Lease and Tx

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)), exceptions_(std::uncaught_exceptions()) {}

// Moved-from smart pointers are null, so the source's Release does nothing.
Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), exceptions_(o.exceptions_) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    exceptions_ = o.exceptions_;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (!conn_ || !pool_) return;
  // A lease released while an exception is unwinding past its creator closes its connection
  // instead of returning it to the pool.
  bool discard = std::uncaught_exceptions() > exceptions_;
  pool_->Give(std::move(conn_), discard);
  pool_.reset();
}

// A failed COMMIT leaves live_ set and keeps the lease, so Rollback can still run afterwards.
Result<void> Tx::Commit() {
  if (!live_) return {};
  Result<void> r = lease_ ? lease_.conn().ExecText(ctx_, "COMMIT") : Fail("database: no connection");
  if (!r) {
    log::Err("***COMMIT ERROR*** {}", r.error());
    return r;
  }
  live_ = false;
  lease_.Release();
  return {};
}

void Tx::Rollback() {
  if (!live_) return;
  // live_ is cleared first, so a second Rollback, or one after a successful Commit, does nothing.
  live_ = false;
  if (!lease_) return;
  // The rollback runs even when the request's time is up.
  auto r = lease_.conn().ExecText(Context::Background(), "ROLLBACK");
  if (!r) {
    log::Err("***ROLLBACK ERROR*** {}", r.error());
    // A connection whose rollback failed is marked broken, so Give closes it rather than handing
    // it out again.
    lease_.conn().MarkBroken();
  }
  lease_.Release();
}

}  // namespace hx::mysql
