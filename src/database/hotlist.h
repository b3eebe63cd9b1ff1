// Storage of each user's conference hotlist: rows of confhotlist ordered by
// a sequence number spaced by 100, at most one row per user, community and
// conference. Changes of several rows run in one transaction. Thread-safe
// (no shared state).
#pragma once

#include <cstdint>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace hx {

struct ConferenceHotlist {
  std::int32_t Uid = 0;
  std::int16_t Sequence = 0;
  std::int32_t CommId = 0;
  std::int32_t ConfId = 0;
};

Result<std::vector<ConferenceHotlist>> HxGetConferenceHotlist(const Context& ctx, std::int32_t uid);
Result<void> HxCopyConferenceHotlist(const Context& ctx, std::int32_t from_uid, std::int32_t to_uid);
Result<void> HxReorderHotlist(const Context& ctx, std::int32_t uid, std::int32_t seq1, std::int32_t seq2);
Result<void> HxRemoveEntryFromHotlist(const Context& ctx, std::int32_t uid, std::int32_t seq);
// "community/conference already exist in hotlist" when the pair is there.
Result<void> HxAppendToHotlist(const Context& ctx, std::int32_t uid, std::int32_t commid, std::int32_t confid);
Result<bool> HxIsInHotlist(const Context& ctx, std::int32_t uid, std::int32_t commid, std::int32_t confid);

}  // namespace hx
