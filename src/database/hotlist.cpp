/*
 * Reads and edits one user's confhotlist rows through hxdb(). Entries sit at sequences 100, 200,
 * 300 and so on: appending takes the highest plus 100, removal shifts later rows down by 100, and
 * reordering swaps two sequences, so the numbers stay evenly spaced. Each edit runs in one
 * transaction, and any failing statement returns before Commit is reached.
 */
#include "database/hotlist.h"

#include "database/base.h"

namespace hx {
namespace {
constexpr std::int32_t kSpacing = 100;
}  // namespace

Result<std::vector<ConferenceHotlist>> HxGetConferenceHotlist(const Context& ctx, std::int32_t uid) {
  // Rows come ordered by sequence, so the vector is in display order.
  auto rows = hxdb().Query(ctx, "SELECT uid, sequence, commid, confid FROM confhotlist WHERE uid = ? ORDER BY sequence", uid);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ConferenceHotlist> out;
  for (const auto& r : *rows) {
    ConferenceHotlist h;
    r.Scan(h.Uid, h.Sequence, h.CommId, h.ConfId);
    out.push_back(h);
  }
  return out;
}

Result<void> HxCopyConferenceHotlist(const Context& ctx, std::int32_t from_uid, std::int32_t to_uid) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Rows are copied with their sequences unchanged; rows that to_uid already holds are left as
  // they are.
  auto rows = tx->Query(ctx, "SELECT sequence, commid, confid FROM confhotlist WHERE uid = ?", from_uid);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    auto ins = tx->Exec(ctx, "INSERT INTO confhotlist (uid, sequence, commid, confid) VALUES (?, ?, ?, ?)", to_uid,
                        r.Get<std::int32_t>(0), r.Get<std::int32_t>(1), r.Get<std::int32_t>(2));
    if (!ins) return std::unexpected(ins.error());
  }
  return tx->Commit();
}

Result<void> HxReorderHotlist(const Context& ctx, std::int32_t uid, std::int32_t seq1, std::int32_t seq2) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  constexpr const char* kSet = "UPDATE confhotlist SET sequence = ? WHERE uid = ? AND sequence = ?";
  // The swap goes through a parking value of -1 so the two rows never hold the same sequence at
  // once: with 100 and 200, the first row goes to -1, the second to 100, then the parked row to
  // 200.
  if (auto r = tx->Exec(ctx, kSet, -1, uid, seq1); !r) return std::unexpected(r.error());
  if (auto r = tx->Exec(ctx, kSet, seq1, uid, seq2); !r) return std::unexpected(r.error());
  if (auto r = tx->Exec(ctx, kSet, seq2, uid, -1); !r) return std::unexpected(r.error());
  return tx->Commit();
}

Result<void> HxRemoveEntryFromHotlist(const Context& ctx, std::int32_t uid, std::int32_t seq) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = tx->Exec(ctx, "DELETE FROM confhotlist WHERE uid = ? AND sequence = ?", uid, seq); !r)
    return std::unexpected(r.error());
  // Closes the gap left by the deleted row: removing 200 from 100, 200, 300 leaves 100, 200.
  if (auto r = tx->Exec(ctx, "UPDATE confhotlist SET sequence = sequence - ? WHERE uid = ? AND sequence > ?", kSpacing,
                        uid, seq);
      !r)
    return std::unexpected(r.error());
  return tx->Commit();
}

Result<void> HxAppendToHotlist(const Context& ctx, std::int32_t uid, std::int32_t commid, std::int32_t confid) {
  auto tx = hxdb().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto there = tx->Query(ctx, "SELECT sequence FROM confhotlist WHERE uid = ? AND commid = ? AND confid = ?", uid,
                         commid, confid);
  if (!there) return std::unexpected(there.error());
  // A pair already in the list is refused before anything is written.
  if (!there->empty()) return Fail("community/conference already exist in hotlist");
  auto top = tx->QueryRow(ctx, "SELECT MAX(sequence) FROM confhotlist WHERE uid = ?", uid);
  if (!top) return std::unexpected(top.error());
  // MAX over no rows is NULL, so an empty list starts at 0 + 100 = 100.
  std::int32_t seq = top->Get<std::optional<std::int32_t>>(0).value_or(0) + kSpacing;
  if (auto r = tx->Exec(ctx, "INSERT INTO confhotlist (uid, sequence, commid, confid) VALUES (?, ?, ?, ?)", uid, seq,
                        commid, confid);
      !r)
    return std::unexpected(r.error());
  return tx->Commit();
}

Result<bool> HxIsInHotlist(const Context& ctx, std::int32_t uid, std::int32_t commid, std::int32_t confid) {
  auto rows = hxdb().Query(ctx, "SELECT 1 FROM confhotlist WHERE uid = ? AND commid = ? AND confid = ?", uid, commid,
                         confid);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

}  // namespace hx
