/*
 * Builds a tree of path segments from route registrations and walks it once per request to pick a
 * handler. Add splits a route path, descends into or creates static, parameter and tail nodes, and
 * stores one Entry per method holding the middleware-wrapped handler and the parameter names. Find
 * splits the request path the same way and calls MatchNode, which tries static, then parameter,
 * then tail branches with backtracking, collecting parameter values in a MatchState that are then
 * percent-decoded into the request. Dispatch turns the lookup into a call, a 405 error or the
 * not-found handler; Root wraps that in global middleware and the error handler.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <stdexcept>

#include "platform/http/form.h"

namespace hx::http {
namespace {

// Methods with a slot of their own; any other method has no route.
constexpr std::array<std::string_view, 9> kMethods = {"GET",    "POST",    "HEAD",    "PUT",  "DELETE",
                                                      "PATCH",  "OPTIONS", "CONNECT", "TRACE"};
// Slot indices used for the HEAD-to-GET fallback and for building the Allow list.
constexpr int kGet = 0;
constexpr int kHead = 2;

// Maps a method name to its slot, case-sensitively, or to -1 for any name not in kMethods, which
// then matches no route slot.
int MethodIndex(std::string_view m) {
  // The two that nearly every request uses come first.
  if (m == "GET") return 0;
  if (m == "POST") return 1;
  for (size_t i = 2; i < kMethods.size(); ++i)
    if (kMethods[i] == m) return static_cast<int>(i);
  return -1;
}

// Deepest path accepted; SplitPath refuses a path with more segments, so the fixed arrays below
// never overflow.
constexpr size_t kMaxDepth = 64;

// Splits "/a/b/c" into segment views (after the leading slash). Returns
// false for a path that does not start with "/" or is too deep.
struct Segments {
  std::array<std::string_view, kMaxDepth> seg;
  size_t n = 0;
};

// Every slash starts a segment, so "/" gives one empty segment, "/a/" gives "a" and "", and "//x"
// gives "" and "x".
bool SplitPath(std::string_view path, Segments& out) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  out.n = 0;
  while (true) {
    // Checked before each store: a 65-segment path returns false and is treated as having no
    // route.
    if (out.n == kMaxDepth) return false;
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.seg[out.n++] = path.substr(start);
      return true;
    }
    out.seg[out.n++] = path.substr(start, slash - start);
    start = slash + 1;
  }
}

}  // namespace

// One route for one method: its own copy of the chained handler and the parameter names, in the
// order matching collects values.
struct Router::Entry {
  Handler handler;
  std::vector<std::string> param_names;  // one per ":name" segment, then "*" for a tail
};

struct Router::Node {
  // Static children sorted by segment for binary search.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  // The one child for a ":name" segment at this depth; routes using different names here share it,
  // and only each Entry records which name applies.
  std::unique_ptr<Node> param;
  // Routes ending at this node, and routes with a "*" tail after it.
  std::array<std::unique_ptr<Entry>, kMethods.size()> here;
  // Indexed by MethodIndex; has_here and has_tail let matching skip slot arrays that no route has
  // touched.
  std::array<std::unique_ptr<Entry>, kMethods.size()> tail;
  bool has_here = false;
  bool has_tail = false;

  Node* StaticChild(std::string_view s) const {
    auto it = std::lower_bound(statics.begin(), statics.end(), s,
                               [](const auto& p, std::string_view v) { return std::string_view(p.first) < v; });
    if (it != statics.end() && it->first == s) return it->second.get();
    return nullptr;
  }
  // Returns the existing child for s or inserts a new one at its sorted position, which keeps
  // statics ordered for StaticChild.
  Node* AddStatic(std::string_view s) {
    auto it = std::lower_bound(statics.begin(), statics.end(), s,
                               [](const auto& p, std::string_view v) { return std::string_view(p.first) < v; });
    if (it != statics.end() && it->first == s) return it->second.get();
    it = statics.emplace(it, std::string(s), std::make_unique<Node>());
    return it->second.get();
  }
};

namespace {

using Node = Router::Node;

// Per-lookup scratch: the split request path, the whole path for tail offsets, the method slot and
// the values collected so far.
struct MatchState {
  const Segments* segs;
  std::string_view path;
  int method;
  // One value per segment plus one for a tail: at most kMaxDepth + 1.
  std::array<std::string_view, kMaxDepth + 1> values;
  size_t nvalues = 0;
  // Set when some route matched the path but not the method.
  const std::array<std::unique_ptr<Router::Entry>, kMethods.size()>* path_match = nullptr;
};

}  // namespace

// Returns the entry for the method, backtracking through less specific
// branches when a more specific one has none.
static const Router::Entry* MatchNode(const Router::Node* node, size_t i, MatchState& st) {
  // Chooses from a here or tail slot array; with method -1 it always misses, which leads to 405
  // when the path matched.
  auto pick = [&](const auto& slots) -> const Router::Entry* {
    if (st.method >= 0) {
      if (slots[st.method]) return slots[st.method].get();
      // A HEAD request uses the GET route when no HEAD route exists.
      if (st.method == kHead && slots[kGet]) return slots[kGet].get();
    }
    // Only the first slot array that matched the path is kept; it later gives the Allow list.
    if (!st.path_match) st.path_match = &slots;
    return nullptr;
  };
  // All segments used: only routes ending exactly at this node can match.
  if (i == st.segs->n) {
    if (node->has_here) return pick(node->here);
    return nullptr;
  }
  std::string_view seg = st.segs->seg[i];
  if (Node* child = node->StaticChild(seg)) {
    if (auto* e = MatchNode(child, i + 1, st)) return e;
  }
  // An empty segment never binds a parameter, so "/user/" does not reach "/user/:uname".
  if (node->param && !seg.empty()) {
    size_t mark = st.nvalues;
    st.values[st.nvalues++] = seg;
    if (auto* e = MatchNode(node->param.get(), i + 1, st)) return e;
    // Drops the value pushed for the failed branch before the tail is tried.
    st.nvalues = mark;
  }
  if (node->has_tail) {
    // The rest of the path from this segment on, slashes included.
    size_t offset = static_cast<size_t>(seg.data() - st.path.data());
    st.values[st.nvalues++] = st.path.substr(offset);
    if (auto* e = pick(node->tail)) return e;
    --st.nvalues;
  }
  return nullptr;
}

// Wraps from the last middleware inward: for [a, b] the result is a(b(h)), so a runs first.
Handler Chain(const std::vector<Middleware>& mw, Handler h) {
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void PlainErrorHandler(Request&, Response& resp, const Error& err) {
  if (resp.committed()) return;
  int status = err.http_status();
  // A status outside 400 to 599, including none, becomes 500.
  if (status < 400 || status > 599) status = 500;
  resp.String(status, err.message() + "\n");
}

// --- RouteGroup ----------------------------------------------------------------

RouteGroup& RouteGroup::Use(Middleware m) {
  mw_.push_back(std::move(m));
  return *this;
}

void RouteGroup::Add(std::initializer_list<std::string_view> methods, std::string_view path, Handler h,
                     std::vector<Middleware> mw) {
  // Group middleware come before the route's own, so they wrap outside them.
  std::vector<Middleware> all = mw_;
  for (auto& m : mw) all.push_back(std::move(m));
  // Plain concatenation: prefix "/comm/:cid" with path "" registers "/comm/:cid".
  std::string full = prefix_;
  full += path;
  router_->Add(methods, full, std::move(h), std::move(all));
}

// The child copies this group's middleware now, so a later Use on this group does not reach routes
// added through the child.
RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> mw) const {
  std::vector<Middleware> all = mw_;
  for (auto& m : mw) all.push_back(std::move(m));
  return RouteGroup(router_, prefix_ + std::string(prefix), std::move(all));
}

// --- Router --------------------------------------------------------------------

Router::Router() : root_(std::make_unique<Node>()) {
  // The default not-found answer is an error, so it is answered by the error handler like any
  // other.
  not_found_ = [](Request&, Response&) -> Result<void> {
    return std::unexpected(Error("Not Found").WithStatus(404));
  };
  error_handler_ = PlainErrorHandler;
}

Router::~Router() = default;

void Router::Use(Middleware m) { global_.push_back(std::move(m)); }

void Router::Add(std::initializer_list<std::string_view> methods, std::string_view path, Handler h,
                 std::vector<Middleware> mw) {
  Segments segs;
  // A path deeper than kMaxDepth segments is refused with the same message.
  if (!SplitPath(path, segs)) throw std::invalid_argument("route path must start with '/': " + std::string(path));
  // Only carries param_names during the walk; each method slot gets its own Entry copy below.
  auto entry_proto = std::make_shared<Entry>();
  Node* node = root_.get();
  bool tail = false;
  for (size_t i = 0; i < segs.n; ++i) {
    std::string_view s = segs.seg[i];
    // "*" adds no node: the route goes into the tail slots of the node reached so far.
    if (s == "*") {
      if (i + 1 != segs.n) throw std::invalid_argument("'*' must end a route: " + std::string(path));
      entry_proto->param_names.emplace_back("*");
      tail = true;
      break;
    }
    // A bare ":" is refused; any other ":x" descends into the shared parameter child.
    if (!s.empty() && s[0] == ':') {
      if (s.size() == 1) throw std::invalid_argument("unnamed parameter in route " + std::string(path));
      entry_proto->param_names.emplace_back(s.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      node = node->AddStatic(s);
    }
  }
  // Route and group middleware only; global middleware are applied once, in Root.
  Handler chained = Chain(mw, std::move(h));
  // A route ending in "*" and one ending at the same node without it fill different slot arrays
  // and do not replace each other.
  auto& slots = tail ? node->tail : node->here;
  (tail ? node->has_tail : node->has_here) = true;
  for (std::string_view m : methods) {
    int idx = MethodIndex(m);
    if (idx < 0) throw std::invalid_argument("unsupported method " + std::string(m));
    // Counts distinct method and path slots; registering the same pair again replaces the entry
    // without counting.
    if (!slots[idx]) ++route_count_;
    slots[idx] = std::make_unique<Entry>(Entry{chained, entry_proto->param_names});
  }
}

RouteGroup Router::Group(std::string_view prefix, std::vector<Middleware> mw) {
  return RouteGroup(this, std::string(prefix), std::move(mw));
}

// The not-found chain gets its own middleware here; global middleware wrap it later, in Root.
void Router::SetNotFound(Handler h, std::vector<Middleware> mw) { not_found_ = Chain(mw, std::move(h)); }

void Router::SetErrorHandler(ErrorHandler eh) { error_handler_ = std::move(eh); }

Router::Lookup Router::Find(Request& req) const {
  Lookup out;
  Segments segs;
  std::string_view path = req.raw_path();
  // A target that does not start with "/" or is too deep is a 404, never a 405.
  if (!SplitPath(path, segs)) {
    out.status = 404;
    return out;
  }
  MatchState st;
  st.segs = &segs;
  st.path = path;
  // An unknown method gives -1; see pick.
  st.method = MethodIndex(req.method());
  const Entry* e = MatchNode(root_.get(), 0, st);
  if (!e) {
    if (st.path_match) {
      out.status = 405;
      for (size_t i = 0; i < kMethods.size(); ++i) {
        if (!(*st.path_match)[i]) continue;
        if (!out.allow.empty()) out.allow += ", ";
        out.allow += kMethods[i];
        // GET implies HEAD: with only GET registered the Allow value is "GET, HEAD".
        if (i == kGet && !(*st.path_match)[kHead]) out.allow += ", HEAD";
      }
    } else {
      out.status = 404;
    }
    return out;
  }
  Params& params = req.MutablePathParams();
  // Drops parameters left by any earlier lookup on the same request.
  params.Clear();
  for (size_t i = 0; i < st.nvalues && i < e->param_names.size(); ++i) {
    std::string_view raw = st.values[i];
    // Decoding after splitting keeps an encoded slash inside one value: "/user/bob%2Fx" gives
    // uname "bob/x"; text that fails to decode is kept raw.
    auto decoded = PercentDecode(raw, false);
    params.Add(e->param_names[i], decoded ? std::move(*decoded) : std::string(raw));
  }
  out.handler = &e->handler;
  return out;
}

Result<void> Router::Dispatch(Request& req, Response& resp) const {
  // A body that does not decode is refused before any route sees it.
  if (auto f = req.ParseForm(); !f) return f;
  Lookup l = Find(req);
  // The route's own chain runs; its error is returned up to Root.
  if (l.handler) return (*l.handler)(req, resp);
  // Allow is set before the error returns, so the error handler's answer carries it.
  if (l.status == 405) {
    resp.SetHeader("Allow", l.allow);
    return std::unexpected(Error("Method Not Allowed").WithStatus(405));
  }
  return not_found_(req, resp);
}

Handler Router::Root() {
  Handler inner = Chain(global_, [this](Request& req, Response& resp) { return Dispatch(req, resp); });
  // Captures this, so the router must outlive the returned handler.
  return [this, inner = std::move(inner)](Request& req, Response& resp) -> Result<void> {
    Result<void> r = inner(req, resp);
    // Every error, from lookup, middleware or handler, is answered here, and the caller always
    // sees success.
    if (!r) error_handler_(req, resp, r.error());
    return {};
  };
}

}  // namespace hx::http
