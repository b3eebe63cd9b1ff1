// The only translation unit that includes the network library: keep it that
// way, each one costs about a minute to compile.
#include "platform/http/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "logging.h"
#include "util/strings.h"

namespace hx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The largest upload plus 1 MiB (1u << 20 = 1,048,576 bytes): an upload_max of 10 MiB gives a body
// limit of 11 MiB.
std::uint64_t BodyLimitForUploads(std::uint64_t upload_max) {
  // Multipart framing and the other fields of a posting form are small next
  // to the file; a megabyte leaves room for a long post body beside it.
  return upload_max + (1u << 20);
}

namespace {

// Bounded queue of requests and the threads that run them.
class HandlerPool {
 public:
  // Sets the capacity before any thread starts; called once, before any TrySubmit.
  void Start(int threads, size_t capacity) {
    capacity_ = capacity;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  // Never blocks: returns false when stopped or when capacity jobs already wait, and the caller
  // then answers 503.
  bool TrySubmit(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(job));
    }
    // Notified after unlocking, so the woken worker does not block on the mutex.
    cv_.notify_one();
    return true;
  }
  // Runs what is queued, then joins the threads.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // Returns only once closed with an empty queue, so Stop still runs every queued job.
  void Run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
        // An empty queue here means closed_ is set.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock so other workers can take jobs meanwhile.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t capacity_ = 0;
  bool closed_ = false;
};

// Replaces CR, LF and NUL with spaces so a name or value stays on its own header line.
std::string CleanHeaderText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// Case-insensitive ASCII comparison by lowering both sides.
bool IEquals(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// Copies any type with data() and size(), such as Beast's string views, into a std::string.
template <class SV>
std::string Str(const SV& sv) {
  return std::string(sv.data(), sv.size());
}

// Fields the server writes itself; a handler's own values are dropped.
bool ServerOwnedField(std::string_view name) {
  // Set-Cookie from the header map is dropped because cookies are written from set_cookies().
  return IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") || IEquals(name, "Connection") ||
         IEquals(name, "Set-Cookie");
}

// A complete answer with a "<status> <reason>\n" body: 404 gives "404 Not Found\n" and
// Content-Length 14, plus "Connection: close" when close is set.
std::string PlainAnswer(int status, bool close) {
  std::string text(StatusText(status));
  std::string body = fmt::format("{} {}\n", status, text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}\r\n{}", status, text,
      body.size(), close ? "Connection: close\r\n" : "", body);
}

// The status line and header block of a response.
std::string HeaderBlock(const Response& resp, int version, bool keep_alive, std::optional<size_t> content_length,
                        bool chunked) {
  int status = resp.status();
  std::string text(StatusText(status));
  // Beast writes versions in tens: 11 gives "HTTP/1.1", 10 gives "HTTP/1.0".
  std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status, text);
  bool has_date = false;
  for (const auto& [k, v] : resp.headers().fields()) {
    if (ServerOwnedField(k)) continue;
    // A handler's own Date is kept; otherwise the current time is added below.
    if (IEquals(k, "Date")) has_date = true;
    out += CleanHeaderText(k);
    out += ": ";
    out += CleanHeaderText(v);
    out += "\r\n";
  }
  for (const auto& c : resp.set_cookies()) {
    out += "Set-Cookie: ";
    out += CleanHeaderText(c);
    out += "\r\n";
  }
  if (!has_date) out += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
  // Omitted for streamed answers and for statuses without a body.
  if (content_length) out += fmt::format("Content-Length: {}\r\n", *content_length);
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // HTTP/1.0 closes by default, so keeping it open needs the header spelled out; HTTP/1.1 stays
  // open by default.
  if (!keep_alive) out += "Connection: close\r\n";
  else if (version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// 1xx, 204 and 304 answers carry neither a body nor a Content-Length.
bool BodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

class Session;

// State shared by the acceptor, sessions, handler jobs and Shutdown; mu guards sessions and
// next_id, and cv wakes Shutdown when a session ends or a request finishes.
struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  std::unique_ptr<asio::io_context> ioc;
  // Keeps the I/O threads running while a handler works and no socket
  // operation is pending (during shutdown, when nothing is accepted).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  // Delays the next accept after a failed one.
  std::optional<asio::steady_timer> accept_retry;
  std::vector<std::thread> io_threads;
  HandlerPool pool;
  // Replaced in Start by a cancellable child of opts.base; cancel cancels it during shutdown.
  Context ctx = Context::Background();
  std::function<void()> cancel;

  std::mutex mu;
  std::condition_variable cv;
  // Weak pointers, so the map keeps no session alive; each Session erases its own entry in its
  // destructor.
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t next_id = 1;
  std::atomic<bool> stopping{false};
  // Set when the grace period ran out: answers still to come are dropped.
  std::atomic<bool> forced{false};
  // Requests handed to the pool and not yet finished; Shutdown waits for this to reach zero.
  std::atomic<size_t> active{0};
  int port = 0;
  bool started = false;
  bool stopped = false;

  void DoAccept();
  // Wakes Shutdown, which waits for the map to empty.
  void Remove(std::uint64_t id) {
    {
      std::lock_guard lk(mu);
      sessions.erase(id);
    }
    cv.notify_all();
  }
};

// One connection, kept alive by the shared_ptrs its pending operations capture; its handlers all
// run on the socket's strand, so state_ and the stream need no lock. A request moves through idle,
// reading, handling and writing, then back to idle or on to closing.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, std::uint64_t id, tcp::socket socket, std::string peer)
      : srv_(srv), id_(id), stream_(std::move(socket)), read_timer_(stream_.get_executor()), peer_(std::move(peer)) {}
  // Runs when the last operation or job holding the session has released it.
  ~Session() { srv_->Remove(id_); }

  void Start() {
    // Enters the strand before touching any state.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // On the strand: close now when no request is under way.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // A session reading, handling or writing is left alone; AfterResponse closes it afterwards
      // because stopping is set.
      if (self->state_ == State::kIdle) self->Close();
    });
  }
  void ForceClose() {
    // Closing cancels pending operations; their handlers then run and release the session.
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Used by the streaming writer from a handler thread.
  Result<void> WriteFromHandler(std::shared_ptr<std::string> data);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosing };

  // Waits for the first bytes of the next request: on a new connection no
  // longer than the header timeout, between requests up to the idle timeout.
  void WaitForRequest() {
    // Shutdown has begun: no new request on this connection.
    if (srv_->stopping) return Close();
    // Pipelined bytes already in the buffer start the next request at once.
    if (buffer_.size() > 0) return ReadHeader();
    state_ = State::kIdle;
    // The stream's own timeout applies here: when it fires the socket closes, and no answer is
    // owed since no request is under way.
    stream_.expires_after(first_ ? srv_->opts.header_timeout : srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](error_code ec, size_t n) {
      // Commits before checking ec, so bytes from a partial read are kept.
      self->buffer_.commit(n);
      if (ec || n == 0) return self->Close();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    // Later waits on this connection use the idle timeout.
    first_ = false;
    state_ = State::kReading;
    request_start_ = std::chrono::steady_clock::now();
    // A Beast parser handles one message, so each request gets a fresh one with the configured
    // limits.
    parser_.emplace();
    parser_->header_limit(srv_->opts.header_limit);
    parser_->body_limit(srv_->opts.body_limit);
    // The header deadline counts from the first byte of the request, not from this call.
    ArmReadTimer(request_start_ + srv_->opts.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->DisarmReadTimer();
      if (ec) return self->ReadFailed(ec);
      self->OnHeader();
    });
  }

  // The stream's own timeout closes the socket, which leaves no way to
  // answer 408; reads of a request use this timer, which only cancels the
  // read.
  void ArmReadTimer(std::chrono::steady_clock::time_point deadline) {
    stream_.expires_never();
    timed_out_ = false;
    read_timer_.expires_at(deadline);
    // gen ties the callback to this arming; every later arm or disarm bumps timer_gen_, so a late
    // firing from an earlier arming is ignored.
    read_timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->timed_out_ = true;
      error_code ignored;
      // Cancelling makes the pending read fail; ReadFailed then sees timed_out_ and answers 408.
      self->stream_.socket().cancel(ignored);
    });
  }
  void DisarmReadTimer() {
    ++timer_gen_;
    read_timer_.cancel();
  }

  void OnHeader() {
    const auto& msg = parser_->get();
    // No body to read, for example a GET without Content-Length: dispatch now.
    if (parser_->is_done()) return Dispatch();
    auto expect = msg[bhttp::field::expect];
    // The client waits for permission before sending the body; send the interim answer, then read.
    if (!expect.empty() && IEquals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(srv_->opts.write_timeout);
      asio::async_write(stream_, asio::buffer(*cont), [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // The body deadline also counts from request_start_, so read_timeout bounds header and body
    // together.
    ArmReadTimer(request_start_ + srv_->opts.read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->DisarmReadTimer();
      if (ec) return self->ReadFailed(ec);
      self->Dispatch();
    });
  }

  void ReadFailed(error_code ec) {
    // Checked first, because the cancelled read reports an ordinary error code.
    if (timed_out_) return Refuse(408);
    if (ec == bhttp::error::header_limit) return Refuse(431);
    if (ec == bhttp::error::body_limit) return Refuse(413);
    // Other errors of Beast's HTTP category mean a malformed request; end_of_stream and
    // partial_message mean the peer closed mid-request and get no answer.
    if (ec.category() == error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      return Refuse(400);  // a malformed request
    Close();  // the peer went away or the connection broke
  }

  // Answers a broken request with a plain status and closes.
  void Refuse(int status) {
    state_ = State::kClosing;
    auto msg = std::make_shared<std::string>(PlainAnswer(status, true));
    // At most 5 seconds, even when the write timeout is longer.
    stream_.expires_after(std::min<std::chrono::milliseconds>(srv_->opts.write_timeout, std::chrono::seconds(5)));
    asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](error_code ec, size_t) {
      if (ec) return self->Close();
      self->LingerClose();
    });
  }

  // Stops sending, then reads and drops what the client is still sending
  // for a moment, so that it sees our answer instead of a reset connection.
  void LingerClose() {
    state_ = State::kClosing;
    error_code ignored;
    // Half-closing marks the end of our data while the client's data can still be read.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    DrainSome();
  }
  void DrainSome() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      // Closes on a read error, on the 2-second expiry, or after more than 64 MiB (64u << 20)
      // drained.
      if (ec || self->drained_ > (64u << 20)) return self->Close();
      self->DrainSome();
    });
  }

  void Close() {
    state_ = State::kClosing;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void Dispatch();
  void Write(std::shared_ptr<std::string> out, bool keep_alive) {
    // After the grace period has run out, answers are dropped and the connection closed.
    if (srv_->forced) return Close();
    state_ = State::kWriting;
    stream_.expires_after(srv_->opts.write_timeout);
    asio::async_write(stream_, asio::buffer(*out),
                      [self = shared_from_this(), out, keep_alive](error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->AfterResponse(keep_alive);
                      });
  }
  void AfterResponse(bool keep_alive) {
    // A stopping server closes after this answer even when keep-alive was asked for.
    if (!keep_alive || srv_->stopping) {
      state_ = State::kClosing;
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.expires_after(std::chrono::seconds(2));
      // The same lingering close as LingerClose, so the client reads the whole answer before the
      // socket goes.
      return DrainSome();
    }
    WaitForRequest();
  }

  Server::Impl* srv_;
  std::uint64_t id_;
  beast::tcp_stream stream_;
  asio::steady_timer read_timer_;
  // Bumped on every arm and disarm of read_timer_.
  std::uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string peer_;
  State state_ = State::kIdle;
  bool first_ = true;
  std::chrono::steady_clock::time_point request_start_;
  // Scratch space for drained bytes, which are discarded.
  std::array<char, 16384> drain_;
  size_t drained_ = 0;
};

namespace {

// Hands streamed body pieces to the connection as chunks, one at a time,
// waiting for each to be written.
class ChunkWriter : public BodyWriter {
 public:
  // Holding the session keeps the connection alive while the handler streams.
  explicit ChunkWriter(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  Result<void> Write(std::string_view data) override {
    // An empty chunk would read as the terminating "0\r\n\r\n", so empty writes are skipped.
    if (data.empty()) return {};
    // Chunk size in hex: 300 bytes give "12c\r\n", then the data, then "\r\n".
    auto chunk = std::make_shared<std::string>(fmt::format("{:x}\r\n", data.size()));
    chunk->append(data);
    chunk->append("\r\n");
    return s_->WriteFromHandler(std::move(chunk));
  }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

// Called on a handler thread: posts the write onto the strand and blocks on a future until it
// completes, so the producer never runs ahead of the network.
Result<void> Session::WriteFromHandler(std::shared_ptr<std::string> data) {
  auto done = std::make_shared<std::promise<error_code>>();
  auto fut = done->get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), data, done] {
    // Checked on the strand, where state_ may be read.
    if (self->state_ == State::kClosing || self->srv_->forced) {
      done->set_value(asio::error::operation_aborted);
      return;
    }
    self->stream_.expires_after(self->srv_->opts.write_timeout);
    asio::async_write(self->stream_, asio::buffer(*data),
                      [data, done](error_code ec, size_t) { done->set_value(ec); });
  });
  // The write has its own timeout; the extra wait only guards against a
  // network loop that has already been stopped.
  if (fut.wait_for(srv_->opts.write_timeout + std::chrono::seconds(2)) != std::future_status::ready)
    return Fail("write timed out");
  if (error_code ec = fut.get()) return Fail("write failed: {}", ec.message());
  return {};
}

void Session::Dispatch() {
  state_ = State::kHandling;
  stream_.expires_never();
  // Takes the message and drops the parser so the next request gets a new one.
  auto msg = parser_->release();
  parser_.reset();
  bool keep_alive = msg.keep_alive();
  int version = msg.version();

  std::string target = Str(msg.target());
  // Absolute-form and asterisk targets are refused; the router needs a path starting with "/".
  if (target.empty() || target[0] != '/') return Refuse(400);

  // Every field is copied, duplicates included, in arrival order.
  Headers headers;
  for (const auto& f : msg)
    headers.Add(Str(f.name_string()), Str(f.value()));
  auto req = std::make_shared<Request>(Str(msg.method_string()), std::move(target), std::move(headers),
                                       std::move(msg.body()));
  req->set_remote_addr(peer_);
  req->set_ctx(srv_->ctx);
  req->set_form_limits(srv_->opts.form_limits);

  auto self = shared_from_this();
  // Counted before submitting so Shutdown cannot see zero while the job waits in the queue; undone
  // below when the queue refuses it.
  srv_->active++;
  bool queued = srv_->pool.TrySubmit([self, req, keep_alive, version] {
    Server::Impl* srv = self->srv_;
    Response resp;
    try {
      // ip_extractor runs inside the try, so a throw there also becomes a 500.
      if (srv->opts.ip_extractor) req->set_real_ip(srv->opts.ip_extractor(*req));
      Result<void> r = srv->handler(*req, resp);
      // Backstop for a handler that returns an error; a handler from Router::Root never does.
      if (!r) PlainErrorHandler(*req, resp, r.error());
    } catch (const std::exception& e) {
      log::Err("unhandled exception serving {}: {}", req->path(), e.what());
      // Reset drops any headers, cookies and body set before the throw.
      resp.Reset();
      resp.String(500, "Internal Server Error\n");
    } catch (...) {
      log::Err("unhandled exception serving {}", req->path());
      resp.Reset();
      resp.String(500, "Internal Server Error\n");
    }
    // A stop that began while the handler ran turns keep-alive off.
    bool alive = keep_alive && !srv->stopping;
    bool head = req->method() == "HEAD";
    int status = resp.status();
    // A status outside 100 to 999 cannot form a status line and becomes 500.
    if (status < 100 || status > 999) resp.set_status(status = 500);

    // HEAD and bodiless statuses take the other branch, where the stream function never runs.
    if (resp.streaming() && !head && !BodyForbidden(status)) {
      // Chunked encoding needs HTTP/1.1; an HTTP/1.0 client gets the body
      // up to the closed connection.
      bool chunked = version >= 11;
      if (!chunked) alive = false;
      auto header = std::make_shared<std::string>(HeaderBlock(resp, version, alive, std::nullopt, chunked));
      // The header and every chunk are written from this pool thread, each call blocking until
      // sent.
      Result<void> ok = self->WriteFromHandler(header);
      if (ok) {
        if (chunked) {
          ChunkWriter w(self);
          ok = resp.stream()(w);
          // The terminating zero-length chunk.
          if (ok) ok = self->WriteFromHandler(std::make_shared<std::string>("0\r\n\r\n"));
        } else {
          struct RawWriter : BodyWriter {
            std::shared_ptr<Session> s;
            Result<void> Write(std::string_view d) override {
              if (d.empty()) return {};
              return s->WriteFromHandler(std::make_shared<std::string>(d));
            }
          } w;
          w.s = self;
          ok = resp.stream()(w);
          // Without a length or chunking, closing the connection is the only end of the body.
          alive = false;
        }
      }
      if (!ok) {
        log::Warn("streamed response to {} ended early: {}", req->path(), ok.error());
        // An early end leaves the client with a truncated body, so the connection must close.
        alive = false;
      }
      // Back on the strand to read the next request or close.
      asio::post(self->stream_.get_executor(), [self, alive] { self->AfterResponse(alive); });
    } else {
      std::string& body = resp.mutable_body();
      std::optional<size_t> length;
      // Bodiless statuses get no Content-Length.
      if (!BodyForbidden(status)) length = body.size();
      auto out = std::make_shared<std::string>(HeaderBlock(resp, version, alive, length, false));
      // HEAD gets the Content-Length of the body it would have received, but not the bytes.
      if (!head && length) out->append(body);
      // The write runs on the strand; this pool thread moves on to its next job.
      asio::post(self->stream_.get_executor(), [self, out, alive] { self->Write(out, alive); });
    }
    // Drop the request (and anything handlers left in it) before counting
    // the request as done.
    srv->active--;
    { std::lock_guard lk(srv->mu); }  // no lost wake-up for a waiting Shutdown
    srv->cv.notify_all();
  });
  // Pool full or stopped: answer 503 and close without running any handler.
  if (!queued) {
    srv_->active--;
    log::Warn("request queue full, refusing request from {}", peer_);
    state_ = State::kClosing;
    auto out = std::make_shared<std::string>(PlainAnswer(503, true));
    Write(out, false);
  }
}

void Server::Impl::DoAccept() {
  // Each new socket gets its own strand, which its Session then uses for all its work.
  acceptor->async_accept(asio::make_strand(*ioc), [this](error_code ec, tcp::socket socket) {
    // Closed by Shutdown: end without accepting again.
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of
      // spinning.
      log::Warn("accept failed: {}", ec.message());
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](error_code e) {
        if (!e && !stopping) DoAccept();
      });
      return;
    }
    error_code ep_ec;
    auto ep = socket.remote_endpoint(ep_ec);
    std::string peer;
    // The peer as text, normalized when NormalizeIP accepts it, otherwise the raw address; empty
    // when the endpoint is unknown.
    if (!ep_ec) peer = NormalizeIP(ep.address().to_string()).value_or(ep.address().to_string());
    // Turns off Nagle's algorithm so small answers go out without delay; a failure here is
    // ignored.
    socket.set_option(tcp::no_delay(true), ep_ec);
    std::shared_ptr<Session> s;
    {
      // Registered under the lock so Shutdown's snapshot of sessions sees it.
      std::lock_guard lk(mu);
      std::uint64_t id = next_id++;
      s = std::make_shared<Session>(this, id, std::move(socket), std::move(peer));
      sessions.emplace(id, s);
    }
    s->Start();
    // Accepts the next connection; one accept is pending at a time.
    DoAccept();
  });
}

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

Server::~Server() {
  // Shutdown's error when the grace period runs out is ignored here.
  if (impl_->started) (void)Shutdown();
}

Result<void> Server::Start() {
  Impl& s = *impl_;
  if (s.started) return Fail("server already started");
  std::string_view listen = s.opts.listen;
  // Splitting at the last colon keeps an IPv6 host such as "[::1]:8080" whole; the brackets are
  // removed below.
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Fail("listen address \"{}\" has no port", listen);
  std::string host(listen.substr(0, colon));
  std::string port_text(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port_num = 0;
  try {
    size_t used = 0;
    // Rejects trailing text and values outside 0 to 65535; port 0 lets the system pick, reported
    // later by port().
    port_num = std::stoi(port_text, &used);
    if (used != port_text.size() || port_num < 0 || port_num > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    return Fail("listen address \"{}\" has no valid port", listen);
  }

  // Concurrency hint matching the number of I/O threads, at least 1.
  s.ioc = std::make_unique<asio::io_context>(std::max(1, s.opts.io_threads));
  error_code ec;
  tcp::endpoint ep;
  // An empty host such as ":8080" means all interfaces, IPv6 and IPv4 together through the
  // dual-stack setting below.
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port_num));
  } else {
    tcp::resolver resolver(*s.ioc);
    auto results = resolver.resolve(host, port_text, ec);
    if (ec || results.empty()) return Fail("cannot resolve listen host \"{}\": {}", host, ec.message());
    // Only the first resolved address is used.
    ep = results.begin()->endpoint();
  }
  s.acceptor.emplace(*s.ioc);
  auto open = [&](const tcp::endpoint& e) -> error_code {
    error_code err;
    s.acceptor->open(e.protocol(), err);
    if (err) return err;
    s.acceptor->set_option(asio::socket_base::reuse_address(true), err);
    // Turns off IPv6-only so the unspecified IPv6 address also accepts IPv4 clients.
    if (e.address().is_v6() && e.address().is_unspecified()) s.acceptor->set_option(asio::ip::v6_only(false), err);
    s.acceptor->bind(e, err);
    if (err) return err;
    s.acceptor->listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep);
  // A fresh acceptor, since the failed one may already be open.
  if (ec && host.empty()) {
    // No IPv6 on this machine: all IPv4 interfaces then.
    s.acceptor.emplace(*s.ioc);
    ec = open(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port_num)));
  }
  if (ec) {
    s.acceptor.reset();
    return Fail("listen on {}: {}", listen, ec.message());
  }
  // The real port, which differs from port_num when 0 was asked for.
  s.port = s.acceptor->local_endpoint().port();
  auto [ctx, cancel] = s.opts.base.WithCancel();
  s.ctx = ctx;
  s.cancel = cancel;
  s.accept_retry.emplace(*s.ioc);
  // Keeps run() from returning while no operation is pending.
  s.work.emplace(s.ioc->get_executor());
  // The pool runs before the first accept, so no request waits for its threads.
  s.pool.Start(std::max(1, s.opts.handler_threads), s.opts.handler_queue);
  s.DoAccept();
  for (int i = 0; i < std::max(1, s.opts.io_threads); ++i)
    s.io_threads.emplace_back([ioc = s.ioc.get()] {
      while (true) {
        // An exception from a completion handler ends run(); the thread logs it and runs the loop
        // again.
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          log::Err("HTTP I/O thread: {}", e.what());
        }
      }
    });
  s.started = true;
  return {};
}

int Server::port() const { return impl_->port; }

size_t Server::active_requests() const { return impl_->active.load(); }

size_t Server::open_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

Result<void> Server::Shutdown() {
  Impl& s = *impl_;
  // A second call, or one before Start, returns success and does nothing.
  if (!s.started || s.stopped) return {};
  s.stopped = true;
  s.stopping = true;

  // Stop accepting; close connections that wait for a request.
  asio::post(*s.ioc, [&s] {
    // Runs on the loop, where the acceptor and retry timer are used.
    error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
    if (s.accept_retry) s.accept_retry->cancel();
  });
  // Snapshot of live sessions taken under the lock; sessions already being destroyed are skipped.
  auto live = [&s] {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lk(s.mu);
    for (auto& [id, w] : s.sessions)
      if (auto p = w.lock()) out.push_back(std::move(p));
    return out;
  };
  // Busy sessions close after their current answer because stopping is set.
  for (auto& sess : live()) sess->CloseIfIdle();

  // Let running requests finish.
  Result<void> result;
  {
    std::unique_lock lk(s.mu);
    // Done when every connection is gone and no request is running, or when the grace period runs
    // out.
    bool drained = s.cv.wait_for(lk, s.opts.grace, [&s] { return s.sessions.empty() && s.active == 0; });
    if (!drained) result = Fail("context deadline exceeded");
  }
  if (!result) {
    // forced makes pending answers and streamed writes drop; cancel tells running handlers through
    // their context.
    s.forced = true;
    s.cancel();
    for (auto& sess : live()) sess->ForceClose();
  }
  // Handlers still running see their context cancelled; wait for them.
  s.pool.Stop();
  s.work.reset();
  // Stops the loop; operations still pending are abandoned.
  s.ioc->stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.accept_retry.reset();
  s.acceptor.reset();
  // Sessions still referenced by queued work go with the loop.
  s.ioc.reset();
  // Cancels the request context in the drained case as well.
  s.cancel();
  return result;
}

}  // namespace hx::http
