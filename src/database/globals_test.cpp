/*
 * Tests the shared globals, the flags and properties, and the category store against the installed
 * schema. SetUp restores only the rows these tests change and then calls ForgetGlobals, so each
 * test starts from the database with empty caches. Must turns a failed Result into an exception
 * carrying the error text, which ends the test with that message.
 */
#include "database/globals.h"

#include <gtest/gtest.h>

#include "database/base.h"
#include "database/category.h"
#include "testing/db.h"

namespace hx {
namespace {

Context Bg() { return Context::Background(); }

// Returns the value of a successful Result; the Result<void> overload below only checks for
// failure.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().What());
  return std::move(*r);
}
void Must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().What());
}

class GlobalsTest : public ::testing::Test {
 protected:
  // Puts back what the tests change, rather than installing afresh.
  void SetUp() override {
    hx::testing::InstallSchema();
    // Property 0 is reset to empty text so that flags saved by one test do not carry into the
    // next.
    Must(hxdb().Exec(Bg(), "DELETE FROM propglobal WHERE ndx <> 0"));
    Must(hxdb().Exec(Bg(), "UPDATE propglobal SET data = '' WHERE ndx = 0"));
    Must(hxdb().Exec(Bg(), "UPDATE globals SET posts_per_page = 20, comm_create_lvl = 1000"));
    // Undoes the cross-reference chain that CategoriesFollowCrossReferences builds for 16 to 20,
    // and restores 17's link to 181.
    Must(hxdb().Exec(Bg(), "UPDATE refcategory SET symlink = -1 WHERE catid IN (16, 18, 19, 20)"));
    Must(hxdb().Exec(Bg(), "UPDATE refcategory SET symlink = 181 WHERE catid = 17"));
    // Runs after the row changes, so no cache can keep a value from a previous test.
    ForgetGlobals();
  }
};

TEST_F(GlobalsTest, ReadOnceReplaceKeepsVersionAndReloadsFlags) {
  auto g = Must(HxGlobals(Bg()));
  EXPECT_EQ(g->Version, "2026041801");
  EXPECT_EQ(g->PostsPerPage, 20);
  EXPECT_EQ(g->OldPostsAtTop, 2);
  EXPECT_EQ(g->MaxSearchPage, 20);
  EXPECT_EQ(g->MaxCommunityMemberPage, 50);
  EXPECT_EQ(g->MaxConferenceMemberPage, 50);
  EXPECT_EQ(g->FrontPagePosts, 10);
  EXPECT_EQ(g->NumAuditPage, 100);
  EXPECT_EQ(g->CommunityCreateLevel, 1000);
  EXPECT_EQ(Must(HxGlobals(Bg())), g);  // the same shared object
  EXPECT_FALSE(Must(g->Flags(Bg())).Get(kGlobalFlagNoCats));

  auto edit = g->Clone();
  edit->PostsPerPage = 33;
  edit->CommunityCreateLevel = 2000;
  edit->Version = "1999999999";  // never written
  // Changed behind the cache's back: only a reload sees it.
  Must(hxdb().Exec(Bg(), "UPDATE propglobal SET data = ? WHERE ndx = 0", "B"));
  EXPECT_FALSE(Must(g->Flags(Bg())).Get(kGlobalFlagNoCats));
  // The new object gets the stored version back and has no flags yet, while the property map still
  // holds the old text.
  Must(HxReplaceGlobals(Bg(), edit));

  auto now = Must(HxGlobals(Bg()));
  EXPECT_EQ(now, edit);
  EXPECT_EQ(now->Version, "2026041801");
  EXPECT_EQ(g->PostsPerPage, 20);  // holders of the old object keep their copy
  auto row = Must(hxdb().QueryRow(Bg(), "SELECT version, posts_per_page, comm_create_lvl FROM globals"));
  EXPECT_EQ(row.Get<std::string>(0), "2026041801");
  EXPECT_EQ(row.Get<int>(1), 33);
  EXPECT_EQ(row.Get<int>(2), 2000);
  // The property map still holds the old text; the flags come from it.
  ForgetGlobals();
  // ForgetGlobals empties the property map, so the text written directly is now read, and it is
  // expected to turn the no-categories flag on.
  EXPECT_TRUE(Must(Must(HxGlobals(Bg()))->Flags(Bg())).Get(kGlobalFlagNoCats));
}

TEST_F(GlobalsTest, FlagsAndPropertiesAreStored) {
  auto g = Must(HxGlobals(Bg()));
  OptionSet flags;
  flags.Set(kGlobalFlagPicInPost, true);
  Must(g->SaveFlags(Bg(), flags));
  EXPECT_EQ(Must(hxdb().QueryRow(Bg(), "SELECT data FROM propglobal WHERE ndx = 0")).Get<std::string>(0),
            flags.AsString());
  EXPECT_TRUE(Must(g->Flags(Bg())).Get(kGlobalFlagPicInPost));

  // There is no row for property 9, so nothing is cached and the next set takes the insert path.
  EXPECT_EQ(Must(HxGetGlobalProperty(Bg(), 9)), "");  // no row
  Must(HxSetGlobalProperty(Bg(), 9, "nine"));          // inserted
  Must(HxSetGlobalProperty(Bg(), 9, "nine again"));    // updated
  EXPECT_EQ(Must(HxGetGlobalProperty(Bg(), 9)), "nine again");
  EXPECT_EQ(Must(hxdb().QueryRow(Bg(), "SELECT data FROM propglobal WHERE ndx = 9")).Get<std::string>(0),
            "nine again");
  // A row that exists before the first use is updated, not inserted twice.
  Must(hxdb().Exec(Bg(), "INSERT INTO propglobal (ndx, data) VALUES (10, 'ten')"));
  Must(HxSetGlobalProperty(Bg(), 10, "TEN"));
  // A single row for 10 shows the set updated it rather than inserting.
  EXPECT_EQ(Must(hxdb().QueryRow(Bg(), "SELECT COUNT(*), MAX(data) FROM propglobal WHERE ndx = 10")).Get<int>(0), 1);
  EXPECT_EQ(Must(HxGetGlobalProperty(Bg(), 10)), "TEN");
}

// Formats each category as "id name" so whole lists can be compared.
std::vector<std::string> Names(const std::vector<Category>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(fmt::format("{} {}", c.CatId, c.Name));
  return out;
}

TEST_F(GlobalsTest, CategoriesFollowCrossReferences) {
  // 121 is a cross-reference, so the lookup follows it and returns category 14.
  auto sports = Must(HxGetCategory(Bg(), 121));
  EXPECT_EQ(sports.CatId, 14);
  EXPECT_EQ(sports.Name, "Sports");
  EXPECT_EQ(Names(Must(HxGetCategoryHierarchy(Bg(), 121))), (std::vector<std::string>{"14 Sports"}));
  EXPECT_EQ(Names(Must(HxGetCategoryHierarchy(Bg(), 245))),
            (std::vector<std::string>{"12 Shopping", "245 Classifieds"}));
  // 54 is expected to resolve to the same chain as 245.
  EXPECT_EQ(Names(Must(HxGetCategoryHierarchy(Bg(), 54))),
            (std::vector<std::string>{"12 Shopping", "245 Classifieds"}));

  auto games = Must(HxGetSubCategories(Bg(), 4));
  EXPECT_EQ(Names(games),
            (std::vector<std::string>{
                "106 Board Games",     "107 Card Games",  "108 Coin-op Games",    "109 Collectible Card Games",
                "110 Dice Games",      "111 Fantasy Sports", "112 Gambling",      "113 Game Creation Systems",
                "114 Game Design",     "115 Hand Games",  "116 Internet Games",   "117 Party Games",
                "118 Puzzles",         "119 Retailers",   "120 Roleplaying Games", "121 Sports",
                "122 Tile Games",      "123 Trading Cards", "124 Video Games",    "125 Yard and Deck Games"}));
  // The listing keeps the link entry "121 Sports" and reports its target in SymLink instead of
  // resolving it.
  EXPECT_EQ(games[15].SymLink, 14);
  EXPECT_EQ(Must(HxGetCategory(Bg(), 363)).Name, "Homeowners");
  EXPECT_TRUE(Must(HxGetCategory(Bg(), 15)).HideDirectory);
  EXPECT_EQ(Must(HxAllCategories(Bg()))->size(), 364u);

  auto unknown = HxGetCategory(Bg(), 5000);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrNoCategory));

  // A chain of cross-references longer than four moves is refused.
  Must(hxdb().Exec(Bg(), "UPDATE refcategory SET symlink = catid + 1 WHERE catid BETWEEN 16 AND 20"));
  ForgetCategories();
  // From 17 the path 17, 18, 19, 20, 21 is four moves; from 16 it is five moves, which fails.
  EXPECT_EQ(Must(HxGetCategory(Bg(), 17)).CatId, 21);  // four moves
  auto chain = HxGetCategory(Bg(), 16);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().What(), "symlink resolution error");
}

TEST_F(GlobalsTest, NoCatsSwitchesCategoriesOff) {
  auto g = Must(HxGlobals(Bg()));
  OptionSet flags;
  flags.Set(kGlobalFlagNoCats, true);
  // The test expects all three category functions to refuse at once, without a call to
  // ForgetGlobals.
  Must(g->SaveFlags(Bg(), flags));
  for (auto r : {HxGetCategory(Bg(), 1).error(), HxGetCategoryHierarchy(Bg(), 1).error(),
                 HxGetSubCategories(Bg(), 1).error()}) {
    EXPECT_TRUE(r.Is(kErrCategoriesOff));
    EXPECT_EQ(r.What(), "category feature not supported");
  }
}

}  // namespace
}  // namespace hx
