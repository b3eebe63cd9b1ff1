/*
 * Exercises image storage against a freshly installed schema, and the advert source over the same
 * database. Count runs a single-value query and yields -1 when it fails.
 */
#include "database/imagestore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "database/adverts.h"
#include "database/base.h"
#include "testing/db.h"

namespace hx {
namespace {

std::int64_t Count(std::string_view sql) {
  auto row = hxdb().QueryRow(Context::Background(), sql);
  EXPECT_TRUE(row);
  return row ? row->Get<std::int64_t>(0) : -1;
}

TEST(ImageStore, StoringAgainKeepsTheIdAndKindsAreSeparate) {
  testing::InstallSchema();
  const Context ctx = Context::Background();
  auto first = HxStoreImage(ctx, kImageTypeUserPhoto, 42, "image/png", "one");
  ASSERT_TRUE(first) << first.error().What();
  // Stores the same kind and owner again, with nine bytes holding an embedded zero, to check that
  // binary content survives.
  auto second = HxStoreImage(ctx, kImageTypeUserPhoto, 42, "image/jpeg", std::string("two\0bytes", 9));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ImgId, first->ImgId);
  // Another kind for the same owner gets a row and id of its own.
  auto logo = HxStoreImage(ctx, kImageTypeCommunityLogo, 42, "image/gif", "logo");
  ASSERT_TRUE(logo);
  EXPECT_NE(logo->ImgId, first->ImgId);

  auto loaded = HxLoadImage(ctx, first->ImgId);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->MimeType, "image/jpeg");
  EXPECT_EQ(loaded->Data, std::string("two\0bytes", 9));
  EXPECT_EQ(loaded->Length, 9);
  EXPECT_EQ(loaded->OwnerID, 42);
  // There are two rows for owner 42: the photo, stored twice, and the logo.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM imagestore WHERE ownerid = 42"), 2);
  EXPECT_TRUE(HxLoadImage(ctx, 999999).error().Is(mysql::kErrNoRows));
}

TEST(ImageStore, ConcurrentFirstUploadsMakeOneRow) {
  testing::InstallSchema();
  std::vector<std::thread> threads;
  // Six threads store the first photo of owner 777 at once, each with a different length; the
  // named lock must leave one row.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([i] {
      auto r = HxStoreImage(Context::Background(), kImageTypeUserPhoto, 777, "image/png", std::string(10 + i, 'x'));
      EXPECT_TRUE(r) << r.error().What();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM imagestore WHERE typecode = 1 AND ownerid = 777"), 1);
}

TEST(Adverts, TableRowsAreDrawnAndAnEmptyTableFails) {
  testing::InstallSchema();
  const Context ctx = Context::Background();
  SetAdvertSource(DatabaseAdvertSource(), 30);
  auto ad = HxGetAd(ctx, 3);
  ASSERT_TRUE(ad) << ad.error().What();
  EXPECT_EQ(ad->ResolvePath(), "/images/ads/ad03.gif");
  EXPECT_FALSE(ad->Caption);
  ASSERT_TRUE(HxGetRandomAd(ctx));
  EXPECT_TRUE(HxGetAd(ctx, 999).error().Is(mysql::kErrNoRows));

  // Emptying the adverts table and setting the source again makes a random draw fail.
  ASSERT_TRUE(hxdb().Exec(ctx, "DELETE FROM adverts"));
  SetAdvertSource(DatabaseAdvertSource(), 30);
  EXPECT_FALSE(HxGetRandomAd(ctx));
  // Restores the schema and the built-in source so later tests see the usual state.
  testing::ResetSchema();
  SetAdvertSource(BuiltinAdvertSource(), 30);
}

}  // namespace
}  // namespace hx
