// Storage of each user's front-page side boxes: rows of the sideboxes table
// ordered by a sequence number spaced by 100. Changes of several rows run in
// one transaction. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

inline constexpr std::int32_t SIDEBOX_SEQUENCE_SPACING = 100;

struct Sidebox {
  std::int32_t Uid = 0;
  std::int32_t Boxid = 0;
  std::int32_t Sequence = 0;
  std::optional<std::string> Param;
};

Result<std::vector<Sidebox>> HxGetSideboxes(const Context& ctx, std::int32_t uid);
// Swaps the boxes at two sequence numbers.
Result<void> HxReorderSideboxes(const Context& ctx, std::int32_t uid, std::int32_t seq1, std::int32_t seq2);
// Removes a box and closes the gap; a box the user lacks is the "no rows" error.
Result<void> HxRemoveSidebox(const Context& ctx, std::int32_t uid, std::int32_t boxid);
Result<void> HxAppendSidebox(const Context& ctx, std::int32_t uid, std::int32_t boxid,
                             std::optional<std::string> param);
// Copies every box of `from_uid` to `to_uid` inside the caller's transaction.
Result<void> CopySideboxes(const Context& ctx, mysql::Tx& tx, std::int32_t to_uid, std::int32_t from_uid);

}  // namespace hx
