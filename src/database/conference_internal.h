// Helpers shared by the conference, topic and post units (not for other
// callers): the current time as stored, audit queuing, the participant
// reports and address lists that conferences and topics share, and small
// lookups of community facts. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/base.h"
#include "database/conference.h"
#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/option_set.h"

namespace hx::confdb {

// Now, to the second (DATETIME columns keep no fraction).
mysql::Time NowSeconds();

// Queues an audit record of `event` by `uid` in community `commid`.
void AuditEvent(int event, std::int32_t uid, std::int32_t commid, std::string_view ip,
                std::initializer_list<std::string> data);

// Rows of `table` ("confsettings" or "topicsettings") whose `key_column`
// equals `id`: participants ordered by last post (type 0) or last read (1).
Result<std::vector<ActivityReport>> Activity(const Context& ctx, std::string_view table,
                                             std::string_view key_column, std::int64_t id, int report_type);
// E-mail addresses of readers (selection 0) or posters (1) of the same rows,
// for users who accept mass mail, newest first, cut off `day_limit` days ago.
Result<std::vector<std::string>> ActiveUserEMailAddrs(const Context& ctx, std::string_view table,
                                                      std::string_view key_column, std::int64_t id,
                                                      int selection, int day_limit);

// Facts about a community that conferences need (read straight from its rows).
Result<std::string> CommunityAlias(const Context& ctx, std::int32_t commid);
Result<OptionSet> CommunityFlags(const Context& ctx, std::int32_t commid);

// True for the server's deadlock and lock-wait-timeout errors, after which
// the whole transaction may simply be tried again.
bool IsRetryable(const Error& e);

// Runs `fn(tx)` in a transaction and commits when it succeeds; a deadlock or
// lock wait timeout (in the work or the commit) runs the whole of it again,
// a few times at most. Any other failure rolls back and is returned.
template <class F>
auto InTransaction(const Context& ctx, F&& fn) -> decltype(fn(std::declval<mysql::Tx&>())) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= 4;
    auto tx = transaction(ctx);
    auto r = fn(tx);
    if (!r) {
      if (!last && IsRetryable(r.error())) continue;
      return r;
    }
    if (auto c = tx.Commit(); !c) {
      if (!last && IsRetryable(c.error())) continue;
      return std::unexpected(c.error());
    }
    return r;
  }
}

}  // namespace hx::confdb
