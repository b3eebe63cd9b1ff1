// The router: maps a method and path to a handler wrapped in its middleware.
// Routes are paths of segments; a segment ":name" matches any one segment
// (its decoded text becomes path parameter "name"), and a final "*" matches
// the rest of the path (parameter "*"). Static segments win over parameters,
// parameters over tails, with backtracking when a more specific branch finds
// no route. A path that matches a route but not its method is answered with
// status 405 through the error handler; a path without a route goes to the
// not-found handler.
//
// Handlers return an error instead of writing an error answer themselves;
// such errors, and errors from middleware, reach the error handler at the end
// of the chain. Middleware are functions from handler to handler; the first
// one given is the outermost.
//
// Thread safety: build the table from one thread (at start-up), then call
// Root() once; the returned handler may run on any number of threads at once.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "util/error.h"

namespace hx::http {

using Handler = std::function<Result<void>(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;
// Turns an error that reached the end of the chain into an answer.
using ErrorHandler = std::function<void(Request&, Response&, const Error&)>;

// Wraps `h` in `mw` (mw[0] outermost).
Handler Chain(const std::vector<Middleware>& mw, Handler h);

// The default error handler: a plain-text answer with the error's status
// (500 when it has none) and message, unless the response is committed.
void PlainErrorHandler(Request& req, Response& resp, const Error& err);

class Router;

// A set of routes under a common prefix sharing middleware. Cheap to copy;
// it refers to its router, which must outlive it.
class RouteGroup {
 public:
  // Adds middleware for routes added to this group from now on.
  RouteGroup& Use(Middleware m);
  void Add(std::initializer_list<std::string_view> methods, std::string_view path, Handler h,
           std::vector<Middleware> mw = {});
  void Get(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add({"GET"}, path, std::move(h), std::move(mw));
  }
  void Post(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add({"POST"}, path, std::move(h), std::move(mw));
  }
  // A group below this one: prefix and middleware are added to this group's.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> mw = {}) const;

 private:
  friend class Router;
  RouteGroup(Router* r, std::string prefix, std::vector<Middleware> mw)
      : router_(r), prefix_(std::move(prefix)), mw_(std::move(mw)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> mw_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware every request passes (found routes, not found and 405 alike),
  // outside any route middleware.
  void Use(Middleware m);
  // `path` starts with "/". Registering the same method and path twice
  // replaces the earlier route.
  void Add(std::initializer_list<std::string_view> methods, std::string_view path, Handler h,
           std::vector<Middleware> mw = {});
  void Get(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add({"GET"}, path, std::move(h), std::move(mw));
  }
  void Post(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add({"POST"}, path, std::move(h), std::move(mw));
  }
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> mw = {});

  // The handler for paths without a route (default: an error with status
  // 404 and the message "Not Found").
  void SetNotFound(Handler h, std::vector<Middleware> mw = {});
  void SetErrorHandler(ErrorHandler eh);

  // The handler the server runs: global middleware, route lookup, the
  // route's chain, and the error handler for any error that comes back.
  // Call once, after the table is complete. Never returns an error.
  Handler Root();

  // Route lookup alone: the route's wrapped handler (nullptr when none) and
  // the status when there is none (404, or 405 with `allow` filled). Sets the
  // path parameters of `req`.
  struct Lookup {
    const Handler* handler = nullptr;
    int status = 0;
    std::string allow;
  };
  Lookup Find(Request& req) const;

  size_t route_count() const { return route_count_; }

  // The route table's inner parts (defined in router.cpp).
  struct Node;
  struct Entry;

 private:
  Result<void> Dispatch(Request& req, Response& resp) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> global_;
  Handler not_found_;
  ErrorHandler error_handler_;
  size_t route_count_ = 0;
};

}  // namespace hx::http
