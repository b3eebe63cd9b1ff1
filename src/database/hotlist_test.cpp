/*
 * Checks against the fixture data that sideboxes and hotlist entries keep sequences spaced by 100
 * through reorder, removal, append and copy. Boxes and Hot reduce the stored lists to (id,
 * sequence) pairs for comparison.
 */
#include "database/hotlist.h"

#include <gtest/gtest.h>

#include "database/fixture_test.h"
#include "database/sidebox.h"

namespace hx {
namespace {

using testing::StorageTest;

std::vector<std::pair<int, int>> Boxes(const Context& ctx, int uid) {
  std::vector<std::pair<int, int>> out;
  auto boxes = HxGetSideboxes(ctx, uid);
  for (const auto& b : *boxes) out.emplace_back(b.Boxid, b.Sequence);
  return out;
}
std::vector<std::pair<int, int>> Hot(const Context& ctx, int uid) {
  std::vector<std::pair<int, int>> out;
  auto list = HxGetConferenceHotlist(ctx, uid);
  for (const auto& h : *list) out.emplace_back(h.ConfId, h.Sequence);
  return out;
}
using Seq = std::vector<std::pair<int, int>>;

TEST_F(StorageTest, SideboxesKeepDenseSequences) {
  EXPECT_EQ(Boxes(ctx_, 2), (Seq{{1, 100}, {2, 200}, {3, 300}}));
  // Swaps the boxes at sequences 100 and 200, so box 2 comes first.
  ASSERT_TRUE(HxReorderSideboxes(ctx_, 2, 100, 200));
  EXPECT_EQ(Boxes(ctx_, 2), (Seq{{2, 100}, {1, 200}, {3, 300}}));
  // Removal here takes a box id; box 1 now sits at 200, and box 3 moves up from 300.
  ASSERT_TRUE(HxRemoveSidebox(ctx_, 2, 1));  // the middle one
  EXPECT_EQ(Boxes(ctx_, 2), (Seq{{2, 100}, {3, 200}}));
  // A box id that is not there fails with the no-rows error.
  EXPECT_TRUE(HxRemoveSidebox(ctx_, 2, 9).error().Is(mysql::kErrNoRows));
  ASSERT_TRUE(HxRemoveSidebox(ctx_, 2, 2));
  ASSERT_TRUE(HxRemoveSidebox(ctx_, 2, 3));
  ASSERT_TRUE(HxAppendSidebox(ctx_, 2, 7, std::string("p")));
  EXPECT_EQ(Boxes(ctx_, 2), (Seq{{7, 100}}));
  ASSERT_TRUE(HxAppendSidebox(ctx_, 2, 8, std::nullopt));
  EXPECT_EQ(Boxes(ctx_, 2), (Seq{{7, 100}, {8, 200}}));
}

TEST_F(StorageTest, HotlistKeepsDenseSequences) {
  // After removing sequence 100 the list is empty, so the appends below start at 100.
  ASSERT_TRUE(HxRemoveEntryFromHotlist(ctx_, 2, 100));
  EXPECT_TRUE(Hot(ctx_, 2).empty());
  ASSERT_TRUE(HxAppendToHotlist(ctx_, 2, 2, 10));
  ASSERT_TRUE(HxAppendToHotlist(ctx_, 2, 2, 20));
  ASSERT_TRUE(HxAppendToHotlist(ctx_, 2, 2, 30));
  EXPECT_EQ(Hot(ctx_, 2), (Seq{{10, 100}, {20, 200}, {30, 300}}));
  EXPECT_EQ(HxAppendToHotlist(ctx_, 2, 2, 20).error().message(), "community/conference already exist in hotlist");
  EXPECT_TRUE(*HxIsInHotlist(ctx_, 2, 2, 20));
  EXPECT_FALSE(*HxIsInHotlist(ctx_, 2, 1, 20));

  ASSERT_TRUE(HxReorderHotlist(ctx_, 2, 100, 200));  // first moved down
  EXPECT_EQ(Hot(ctx_, 2), (Seq{{20, 100}, {10, 200}, {30, 300}}));
  // Removing 200 moves conference 30 from 300 down to 200.
  ASSERT_TRUE(HxRemoveEntryFromHotlist(ctx_, 2, 200));
  EXPECT_EQ(Hot(ctx_, 2), (Seq{{20, 100}, {30, 200}}));

  // The copy keeps user 2's sequences for user 50.
  ASSERT_TRUE(HxCopyConferenceHotlist(ctx_, 2, 50));
  EXPECT_EQ(Hot(ctx_, 50), (Seq{{20, 100}, {30, 200}}));
}

}  // namespace
}  // namespace hx
