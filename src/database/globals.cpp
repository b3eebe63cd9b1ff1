/*
 * Holds the system settings in two caches, each under its own mutex: one shared Globals object
 * loaded from the single globals row, and a map of the numbered system properties.
 * HxReplaceGlobals writes the settings and installs the caller's object, dropping its flags. Those
 * flags are later re-read lazily through the property map. ForgetGlobals empties both caches and
 * the category store, so the next call reads the database again.
 */
#include "database/globals.h"

#include <map>

#include "database/base.h"
#include "database/category.h"

namespace hx {

namespace {

std::mutex g_globals_mu;
std::shared_ptr<Globals> g_globals;

std::mutex g_props_mu;
std::map<std::int32_t, std::string> g_props;

}  // namespace

// Copies the eight settings and the version, while flags_ stays empty so the copy re-reads them;
// copying by constructor is deleted because of the mutex.
std::shared_ptr<Globals> Globals::Clone() const {
  auto g = std::make_shared<Globals>();
  g->Version = Version;
  g->PostsPerPage = PostsPerPage;
  g->OldPostsAtTop = OldPostsAtTop;
  g->MaxSearchPage = MaxSearchPage;
  g->MaxCommunityMemberPage = MaxCommunityMemberPage;
  g->MaxConferenceMemberPage = MaxConferenceMemberPage;
  g->FrontPagePosts = FrontPagePosts;
  g->NumAuditPage = NumAuditPage;
  g->CommunityCreateLevel = CommunityCreateLevel;
  return g;
}

// Takes mu_ and then, through HxGetGlobalProperty, the property lock. The text comes from the
// property map when it is cached there, so a value changed directly in the database stays unseen
// until ForgetGlobals.
Result<OptionSet> Globals::Flags(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!flags_) {
    auto text = HxGetGlobalProperty(ctx, 0);
    if (!text) return std::unexpected(text.error());
    flags_ = OptionSetFromString(*text);
  }
  return *flags_;
}

Result<void> Globals::SaveFlags(const Context& ctx, const OptionSet& flags) {
  std::lock_guard lk(mu_);
  // flags_ changes only after the write succeeds, so a failure leaves the old flags in place.
  if (auto r = HxSetGlobalProperty(ctx, 0, flags.AsString()); !r) return r;
  flags_ = flags;
  return {};
}

Result<std::shared_ptr<Globals>> HxGlobals(const Context& ctx) {
  // The lock is held across the query, so concurrent first callers load the row only once and
  // share one object.
  std::lock_guard lk(g_globals_mu);
  if (g_globals) return g_globals;
  auto row = hxdb().QueryRow(ctx, "SELECT * FROM globals");
  if (!row) return std::unexpected(row.error());
  auto g = std::make_shared<Globals>();
  g->Version = row->Get<std::string>("version");
  g->PostsPerPage = row->Get<std::int32_t>("posts_per_page");
  g->OldPostsAtTop = row->Get<std::int32_t>("old_posts_at_top");
  g->MaxSearchPage = row->Get<std::int32_t>("max_search_page");
  g->MaxCommunityMemberPage = row->Get<std::int32_t>("max_comm_mbr_page");
  g->MaxConferenceMemberPage = row->Get<std::int32_t>("max_conf_mbr_page");
  g->FrontPagePosts = row->Get<std::int32_t>("fp_posts");
  g->NumAuditPage = row->Get<std::int32_t>("num_audit_page");
  g->CommunityCreateLevel = row->Get<std::int32_t>("comm_create_lvl");
  g_globals = g;
  return g;
}

Result<void> HxReplaceGlobals(const Context& ctx, std::shared_ptr<Globals> g) {
  std::lock_guard lk(g_globals_mu);
  // No WHERE clause: every row of globals is updated, the table holding a single row.
  auto r = hxdb().Exec(ctx,
                       "UPDATE globals SET posts_per_page = :ppp, old_posts_at_top = :opt, "
                       "max_search_page = :msp, max_comm_mbr_page = :mcmp, max_conf_mbr_page = :mcfp, "
                       "fp_posts = :fpp, num_audit_page = :nap, comm_create_lvl = :ccl",
                       mysql::Named("ppp", g->PostsPerPage), mysql::Named("opt", g->OldPostsAtTop),
                       mysql::Named("msp", g->MaxSearchPage), mysql::Named("mcmp", g->MaxCommunityMemberPage),
                       mysql::Named("mcfp", g->MaxConferenceMemberPage), mysql::Named("fpp", g->FrontPagePosts),
                       mysql::Named("nap", g->NumAuditPage), mysql::Named("ccl", g->CommunityCreateLevel));
  if (!r) return std::unexpected(r.error());
  // When an object is loaded, its version replaces whatever the caller set in g.
  if (g_globals) g->Version = g_globals->Version;
  {
    std::lock_guard flk(g->mu_);
    g->flags_.reset();
  }
  g_globals = std::move(g);
  return {};
}

Result<std::string> HxGetGlobalProperty(const Context& ctx, std::int32_t ndx) {
  std::lock_guard lk(g_props_mu);
  if (auto it = g_props.find(ndx); it != g_props.end()) return it->second;
  auto row = hxdb().QueryRow(ctx, "SELECT data FROM propglobal WHERE ndx = ?", ndx);
  // A missing row yields "" without being cached, so later calls query again until the row exists;
  // a NULL data column is cached as "".
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return std::string();
    return std::unexpected(row.error());
  }
  std::string v = row->Get<std::optional<std::string>>(0).value_or("");
  g_props[ndx] = v;
  return v;
}

Result<void> HxSetGlobalProperty(const Context& ctx, std::int32_t ndx, std::string_view value) {
  std::lock_guard lk(g_props_mu);
  // The map is checked first, and an index not yet seen is looked up so that a row created outside
  // this process is updated rather than inserted twice.
  bool exists = g_props.contains(ndx);
  if (!exists) {
    auto row = hxdb().QueryRow(ctx, "SELECT data FROM propglobal WHERE ndx = ?", ndx);
    if (row) {
      exists = true;
    } else if (!row.error().Is(mysql::kErrNoRows)) {
      return std::unexpected(row.error());
    }
  }
  auto r = exists ? hxdb().Exec(ctx, "UPDATE propglobal SET data = ? WHERE ndx = ?", value, ndx)
                  : hxdb().Exec(ctx, "INSERT INTO propglobal (ndx, data) VALUES (?, ?)", ndx, value);
  if (!r) return std::unexpected(r.error());
  g_props[ndx] = std::string(value);
  return {};
}

void ForgetGlobals() {
  {
    std::lock_guard lk(g_globals_mu);
    g_globals.reset();
  }
  {
    std::lock_guard lk(g_props_mu);
    g_props.clear();
  }
  ForgetCategories();
}

}  // namespace hx
