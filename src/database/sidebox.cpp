/*
 * Reads and edits each user's rows in sideboxes. Changes that touch several rows run in their own
 * transaction from hxdb() and commit only at the end, so an error returns before Commit. Append
 * puts a box at the highest sequence plus 100, remove shifts later boxes down by 100, and reorder
 * swaps two sequence numbers through a -1 placeholder. CopySideboxes instead works inside the
 * caller's transaction.
 */
#include "database/sidebox.h"

#include "database/base.h"

namespace hx {

Result<std::vector<Sidebox>> HxGetSideboxes(const Context& ctx, std::int32_t uid) {
  auto rows = hxdb().Query(ctx, "SELECT uid, boxid, sequence, param FROM sideboxes WHERE uid = ? ORDER BY sequence", uid);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Sidebox> out;
  for (const auto& r : *rows) {
    Sidebox s;
    r.Scan(s.Uid, s.Boxid, s.Sequence, s.Param);
    out.push_back(std::move(s));
  }
  return out;
}

// Three steps: seq1 to -1, seq2 to seq1, -1 to seq2. With 100 and 300, the box at 100 parks at -1,
// the one at 300 moves to 100, then the parked one to 300; without the placeholder the second step
// would also catch the first box. A missing sequence makes its step change nothing.
Result<void> HxReorderSideboxes(const Context& ctx, std::int32_t uid, std::int32_t seq1, std::int32_t seq2) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  constexpr const char* kSet = "UPDATE sideboxes SET sequence = ? WHERE uid = ? AND sequence = ?";
  if (auto r = tx->Exec(ctx, kSet, -1, uid, seq1); !r) return std::unexpected(r.error());
  if (auto r = tx->Exec(ctx, kSet, seq1, uid, seq2); !r) return std::unexpected(r.error());
  if (auto r = tx->Exec(ctx, kSet, seq2, uid, -1); !r) return std::unexpected(r.error());
  return tx->Commit();
}

Result<void> HxRemoveSidebox(const Context& ctx, std::int32_t uid, std::int32_t boxid) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // With no such box, QueryRow returns an error and nothing is deleted.
  auto row = tx->QueryRow(ctx, "SELECT sequence FROM sideboxes WHERE uid = ? AND boxid = ?", uid, boxid);
  if (!row) return std::unexpected(row.error());
  auto seq = row->Get<std::int32_t>(0);
  if (auto r = tx->Exec(ctx, "DELETE FROM sideboxes WHERE uid = ? AND boxid = ?", uid, boxid); !r)
    return std::unexpected(r.error());
  // Closes the gap: with boxes at 100, 200, 300, removing 200 moves 300 to 200.
  if (auto r = tx->Exec(ctx, "UPDATE sideboxes SET sequence = sequence - ? WHERE uid = ? AND sequence > ?",
                        SIDEBOX_SEQUENCE_SPACING, uid, seq);
      !r)
    return std::unexpected(r.error());
  return tx->Commit();
}

Result<void> HxAppendSidebox(const Context& ctx, std::int32_t uid, std::int32_t boxid,
                             std::optional<std::string> param) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto row = tx->QueryRow(ctx, "SELECT MAX(sequence) FROM sideboxes WHERE uid = ?", uid);
  if (!row) return std::unexpected(row.error());
  // MAX is NULL for a user without boxes, giving 0 + 100 = 100; with boxes up to 300 the new one
  // gets 400.
  std::int32_t seq = row->Get<std::optional<std::int32_t>>(0).value_or(0) + SIDEBOX_SEQUENCE_SPACING;
  if (auto r = tx->Exec(ctx, "INSERT INTO sideboxes (uid, boxid, sequence, param) VALUES (?, ?, ?, ?)", uid, boxid,
                        seq, param);
      !r)
    return std::unexpected(r.error());
  return tx->Commit();
}

// Copies the sequence numbers unchanged; rows `to_uid` already has are kept alongside the copies.
Result<void> CopySideboxes(const Context& ctx, mysql::Tx& tx, std::int32_t to_uid, std::int32_t from_uid) {
  auto rows = tx.Query(ctx, "SELECT boxid, sequence, param FROM sideboxes WHERE uid = ?", from_uid);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    auto ins = tx.Exec(ctx, "INSERT INTO sideboxes (uid, boxid, sequence, param) VALUES (?, ?, ?, ?)", to_uid,
                       r.Get<std::int32_t>(0), r.Get<std::int32_t>(1), r.Get<std::optional<std::string>>(2));
    if (!ins) return std::unexpected(ins.error());
  }
  return {};
}

}  // namespace hx
