// The HTTP/1.1 server. A few I/O threads accept connections and read and
// write asynchronously; each complete request is handed to a bounded pool of
// handler threads (handlers may block on the database), so a slow page never
// holds up the network. Connections are kept alive between requests.
//
// Limits: the request header must arrive within `header_timeout` of its
// first byte (and within `header_timeout` of the connection being opened),
// the whole request within `read_timeout`, each response write within
// `write_timeout`; an idle kept-alive connection is closed after
// `idle_timeout`. A request that breaks a limit is answered with a plain
// 400, 408, 413 or 431 and its connection is closed.
//
// Shutdown stops accepting, closes idle connections, lets running requests
// finish for up to `grace`, then cancels the remaining requests' contexts and
// closes their connections.
//
// Thread safety: Start and Shutdown from one controlling thread; the handler
// runs on the handler threads, many requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/ip_extractor.h"
#include "platform/http/router.h"
#include "util/context.h"
#include "util/error.h"

namespace hx::http {

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, port 0 picks a
  // free port (see Server::port()). IPv6 hosts in brackets: "[::1]:8080".
  std::string listen = ":1323";
  int io_threads = 2;
  int handler_threads = 16;
  // Requests waiting for a handler thread; beyond this they get 503.
  size_t handler_queue = 1024;

  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds grace{std::chrono::seconds(10)};

  std::uint32_t header_limit = 64 * 1024;
  // Largest request body: the upload limit plus room for the rest of a form.
  std::uint64_t body_limit = 2u << 20;
  FormLimits form_limits;

  // Finds the client address; default: the peer address.
  IPExtractor ip_extractor;
  // Parent of every request's context (cancel it to cancel all requests).
  Context base = Context::Background();
};

// The body limit for an upload limit: the largest file plus room for the
// other fields of the form and the multipart framing.
std::uint64_t BodyLimitForUploads(std::uint64_t upload_max);

class Server {
 public:
  // `handler` answers every request; errors it returns are answered with a
  // plain error page (a router's Root() never returns one).
  Server(ServerOptions opts, Handler handler);
  ~Server();  // shuts down if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket and starts the threads.
  Result<void> Start();
  // The bound port (after Start).
  int port() const;

  // Graceful stop, see above. Fails with "context deadline exceeded" when
  // requests were still running at the end of the grace period. Safe to
  // call more than once.
  Result<void> Shutdown();

  // Requests being handled right now (for tests and statistics).
  size_t active_requests() const;
  size_t open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hx::http
