#include "database/conference_internal.h"

#include <chrono>

#include "database/base.h"
#include "logging.h"

namespace hx::confdb {

mysql::Time NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

void AuditEvent(int event, std::int32_t uid, std::int32_t commid, std::string_view ip,
                std::initializer_list<std::string> data) {
  // The audit writer is not part of this build yet; the record goes to the
  // log so that nothing is lost silently.
  std::string fields;
  for (const auto& d : data) {
    if (!fields.empty()) fields += ' ';
    fields += d;
  }
  log::Debug("audit event={} uid={} commid={} ip={} {}", event, uid, commid, ip, fields);
}

namespace {
const char* DateColumn(int which) { return which == 0 ? "last_post" : "last_read"; }
}  // namespace

Result<std::vector<ActivityReport>> Activity(const Context& ctx, std::string_view table,
                                             std::string_view key_column, std::int64_t id, int report_type) {
  if (report_type != 0 && report_type != 1) return Fail("invalid report type parameter");
  const char* col = DateColumn(report_type);
  // Table and column names come from the callers' fixed lists.
  auto rows = hxdb().Query(ctx,
                           fmt::format("SELECT s.uid, u.username, s.last_read, s.last_post FROM {0} s "
                                       "JOIN users u ON u.uid = s.uid WHERE s.{1} = ? AND u.is_anon = 0 "
                                       "AND s.{2} IS NOT NULL ORDER BY s.{2} DESC",
                                       table, key_column, col),
                           id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ActivityReport> out;
  for (const auto& r : *rows)
    out.push_back({r.Get<std::int32_t>(0), r.Get<std::string>(1), r.Get<std::optional<mysql::Time>>(2),
                   r.Get<std::optional<mysql::Time>>(3)});
  return out;
}

Result<std::vector<std::string>> ActiveUserEMailAddrs(const Context& ctx, std::string_view table,
                                                      std::string_view key_column, std::int64_t id,
                                                      int selection, int day_limit) {
  if (day_limit == 0) return std::vector<std::string>{};
  if (selection != 0 && selection != 1) return Fail("invalid user selection parameter");
  const char* col = selection == 0 ? "last_read" : "last_post";
  auto rows = hxdb().Query(ctx,
                           fmt::format("SELECT c.email, s.{2}, p.data FROM {0} s JOIN users u ON u.uid = s.uid "
                                       "JOIN contacts c ON c.contactid = u.contactid "
                                       "JOIN propuser p ON p.uid = u.uid AND p.ndx = 0 "
                                       "WHERE s.{1} = ? AND u.is_anon = 0 AND s.{2} IS NOT NULL "
                                       "ORDER BY s.{2} DESC",
                                       table, key_column, col),
                           id);
  if (!rows) return std::unexpected(rows.error());
  std::optional<mysql::Time> cutoff;
  if (day_limit > 0) {
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    cutoff = std::chrono::time_point_cast<std::chrono::microseconds>(today - std::chrono::days(day_limit));
  }
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    auto when = r.Get<mysql::Time>(1);
    if (cutoff && when < *cutoff) break;
    // The flag is tested on the parsed set: the column's collation would
    // not tell the flag characters' letter case apart.
    if (OptionSetFromString(r.Get<std::optional<std::string>>(2).value_or("")).Get(2)) continue;
    auto email = r.Get<std::optional<std::string>>(0);
    if (email && !email->empty()) out.push_back(*email);
  }
  return out;
}

Result<std::string> CommunityAlias(const Context& ctx, std::int32_t commid) {
  auto row = hxdb().QueryRow(ctx, "SELECT alias FROM communities WHERE commid = ?", commid);
  if (!row) {
    if (row.error().Is(mysql::kErrNoRows)) return Fail("no such community");
    return std::unexpected(row.error());
  }
  return row->Get<std::string>(0);
}

Result<OptionSet> CommunityFlags(const Context& ctx, std::int32_t commid) {
  auto rows = hxdb().Query(ctx, "SELECT data FROM propcomm WHERE cid = ? AND ndx = 0", commid);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return OptionSet{};
  return OptionSetFromString(rows->front().Get<std::optional<std::string>>(0).value_or(""));
}

bool IsRetryable(const Error& e) {
  const unsigned n = e.mysql_errno();
  return n == 1213 || n == 1205;  // deadlock, lock wait timeout
}

}  // namespace hx::confdb
