/*
 * Checks the process-wide security definitions: built-in roles and defaults with their levels,
 * level expressions against scope bands, permission checks at their exact thresholds, role lists
 * with their defaults and sizes, and refusal of broken definition documents. The first test calls
 * SetupSecurity; the later ones rely on the Hx lookups, which load the definitions on first use
 * anyway. Misses are checked by routing the log to an in-memory sink and searching it for the
 * expected error lines.
 */
#include "database/security.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "logging.h"

namespace hx {
namespace {

// Keeps every log line in memory so a test can assert which "not found" errors were logged; the
// mutex serializes WriteLine and Has.
class CaptureLog : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
  // Substring match, so a line counts even if the logger adds text around the message.
  bool Has(std::string_view text) {
    std::lock_guard l(mu);
    for (auto& s : lines)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Each built-in role must resolve by ID, with its display name and level, and LevelStr must be the
// decimal form of that level.
TEST(SecurityTest, BuiltinRolesHaveTheirLevels) {
  ASSERT_TRUE(SetupSecurity());
  const struct {
    const char* id;
    const char* name;
    SecurityLevel level;
  } want[] = {
      {"NotInList", "(not in list)", 0},
      {"UnrestrictedUser", "Unrestricted User", 32500},
      {"NoAccess", "No Access", 65500},
      {"Global.Anonymous", "Anonymous User", 100},
      {"Global.Unverified", "Unauthenticated User", 500},
      {"Global.Normal", "Normal User", 1000},
      {"Global.Elevated", "Elevated User", 1100},
      {"Global.AnyAdmin", "Any System Administrator", 63000},
      {"Global.PFY", "System Assistant Administrator", 64000},
      {"Global.BOFH", "Global System Administrator", 64999},
      {"Community.Member", "Community Member", 6500},
      {"Community.MemberPlus", "Community Member+", 6600},
      {"Community.AnyAdmin", "Any Community Administrator", 57000},
      {"Community.Cohost", "Community Co-Host", 58000},
      {"Community.Host", "Community Host", 58500},
      {"Conference.Member", "Conference Member", 12500},
      {"Conference.AnyAdmin", "Any Conference Administrator", 51000},
      {"Conference.Host", "Conference Host", 52500},
  };
  for (const auto& w : want) {
    const Role* r = HxRole(w.id);
    ASSERT_NE(r, nullptr) << w.id;
    EXPECT_EQ(r->ID(), w.id);
    EXPECT_EQ(r->Name(), w.name);
    EXPECT_EQ(r->Level(), w.level) << w.id;
    EXPECT_EQ(r->LevelStr(), std::to_string(w.level));
  }
  // Defaults resolve to roles: Community.Creator and Conference.HostPrivs by level,
  // Global.AfterVerify to the Global.Normal role itself.
  EXPECT_EQ(HxDefaultRole("Community.Creator")->Level(), 58500);
  EXPECT_EQ(HxDefaultRole("Conference.HostPrivs")->Level(), 51000);
  EXPECT_EQ(HxDefaultRole("Global.AfterVerify")->ID(), "Global.Normal");
}

TEST(SecurityTest, LevelExpressions) {
  // Bands per the header formula: scope 0 has high 63000..64999; scope 3 has low 6000..7999 and
  // high 57000..58999; scope 6 has low 12000..13999 and high 51000..52999.
  auto global = *BandsForScope(0), community = *BandsForScope(3), conference = *BandsForScope(6);
  // 57000 + 1500 = 58500, the Community.Host level; the same offset in scope 6 gives 51000 + 1500
  // = 52500, the Conference.Host level.
  EXPECT_EQ(EvalLevelExpression("H+1500", community), 58500);
  EXPECT_EQ(EvalLevelExpression("H+1500", conference), 52500);
  EXPECT_EQ(EvalLevelExpression("HMAX", global), 64999);
  EXPECT_EQ(EvalLevelExpression("LMAX", conference), 13999);
  EXPECT_EQ(EvalLevelExpression("LMIN", community), 6000);
  EXPECT_EQ(EvalLevelExpression("777", conference), 777);  // plain numbers ignore the scope
  // 63000 + 3000 = 66000, and 66000 - 65536 = 464.
  EXPECT_EQ(EvalLevelExpression("H+3000", global), 464);   // 66000 kept to 16 bits
  // Refused: empty text, "L+" with no number, a non-digit offset, a minus sign, trailing letters,
  // a value past 16 bits, and a lowercase keyword.
  for (const char* bad : {"", "L+", "H+x", "L-5", "12a", "65536", "lmin"})
    EXPECT_FALSE(EvalLevelExpression(bad, global)) << bad;
  // Only scope indexes 0 to 15 have bands.
  EXPECT_FALSE(BandsForScope(16));
}

TEST(SecurityTest, PermissionsGrantAtTheirLevel) {
  // A permission is granted from its level upward, so each pair sits one below and exactly at the
  // threshold.
  EXPECT_FALSE(HxTestPermission("Global.SysAdminAccess", 62999));
  EXPECT_TRUE(HxTestPermission("Global.SysAdminAccess", 63000));
  EXPECT_FALSE(HxTestPermission("Global.DesignatePFY", 64998));
  EXPECT_TRUE(HxTestPermission("Global.DesignatePFY", 64999));
  EXPECT_TRUE(HxTestPermission("Conference.EMailParticipants", 51000));
  EXPECT_EQ(HxPermissionLevel("Community.ShowAdmin"), 57000);
  // No Access lies above every level a user can hold.
  EXPECT_GT(HxRole("NoAccess")->Level(), HxRole("Global.BOFH")->Level());

  // The old sink is restored before the assertions, so later output goes to the normal log.
  auto cap = std::make_shared<CaptureLog>();
  auto old = log::SetSink(cap);
  // No permission is named Community.Read (a role list is), so even the top level 65535 is refused
  // and the miss is logged.
  EXPECT_FALSE(HxTestPermission("Community.Read", 65535));  // place-bound, not global
  EXPECT_EQ(HxPermissionLevel("No.Such"), 0);
  EXPECT_EQ(HxRole("No.Such"), nullptr);
  EXPECT_EQ(HxRoleList("No.List"), nullptr);
  EXPECT_EQ(HxDefaultRole("No.Default"), nullptr);
  log::SetSink(old);
  EXPECT_TRUE(cap->Has("HxTestPermission('Community.Read') - permission not found!"));
  EXPECT_TRUE(cap->Has("HxPermissionLevel('No.Such') - permission not found!"));
  EXPECT_TRUE(cap->Has("HxRole('No.Such') - role not found!"));
  EXPECT_TRUE(cap->Has("HxRoleList('No.List') - role list not found!"));
  EXPECT_TRUE(cap->Has("HxDefaultRole('No.Default') - default role not found!"));
}

TEST(SecurityTest, RoleLists) {
  // Userlevels lacks the Community.Host level 58500 while AllUserlevels contains it, and
  // Userlevels has no default.
  const RoleList* user_levels = HxRoleList("Community.Userlevels");
  const RoleList* all_levels = HxRoleList("Community.AllUserlevels");
  ASSERT_TRUE(user_levels && all_levels);
  EXPECT_EQ(user_levels->FindForLevel(58500), nullptr);
  ASSERT_NE(all_levels->FindForLevel(58500), nullptr);
  EXPECT_EQ(all_levels->FindForLevel(58500)->ID(), "Community.Host");
  EXPECT_EQ(user_levels->Default(), nullptr);
  // List names are matched case-sensitively: UserLevels exists, Userlevels does not.
  EXPECT_EQ(HxRoleList("Global.UserLevels")->Roles().size(), 5u);  // names match exactly
  EXPECT_EQ(HxRoleList("Global.Userlevels"), nullptr);

  // Each list's default role level and its number of roles.
  const struct {
    const char* list;
    SecurityLevel def;
    size_t count;
  } lists[] = {
      {"Community.Read", 6500, 11},   {"Community.Write", 58000, 6}, {"Community.Create", 58000, 9},
      {"Community.Delete", 58500, 7}, {"Community.Join", 1000, 4},   {"Conference.Hide", 52500, 6},
      {"Conference.Delete", 58000, 7}, {"Global.CreateCommunity", 1000, 6},
  };
  for (const auto& l : lists) {
    const RoleList* rl = HxRoleList(l.list);
    ASSERT_NE(rl, nullptr) << l.list;
    ASSERT_NE(rl->Default(), nullptr) << l.list;
    EXPECT_EQ(rl->Default()->Level(), l.def) << l.list;
    EXPECT_EQ(rl->Roles().size(), l.count) << l.list;
  }
  // Roles() keeps list order: Conference.Post starts at Global.Anonymous and ends at
  // Conference.Host.
  const auto& post = HxRoleList("Conference.Post")->Roles();
  ASSERT_EQ(post.size(), 10u);
  EXPECT_EQ(post.front()->ID(), "Global.Anonymous");
  EXPECT_EQ(post.back()->ID(), "Conference.Host");
}

// Each broken document must fail Parse with an error whose text contains the listed part.
TEST(SecurityTest, BrokenDefinitionsAreRefused) {
  const struct {
    const char* what;
    const char* doc;
    const char* error_part;
  } cases[] = {
      {"not yaml", "scopes: [", "security definitions"},
      {"unknown scope", "scopes: [{name: G, index: 0}]\nroles: [{name: R, display: x, scope: Q, value: '1'}]",
       "unknown scope \"Q\""},
      {"bad level", "scopes: [{name: G, index: 0}]\nroles: [{name: R, display: x, scope: G, value: 'L+q'}]",
       "bad level expression"},
      {"unknown role in list",
       "scopes: [{name: G, index: 0}]\nroles: [{name: R, display: x, scope: G, value: '1'}]\n"
       "lists: [{name: L, roles: [R, S]}]",
       "unknown role \"S\""},
      {"unknown permission role", "permissions: [{name: P, role: Z}]", "unknown role \"Z\""},
  };
  for (const auto& c : cases) {
    // Parse works on its own document and leaves the process-wide definitions untouched.
    auto r = SecurityDefinitions::Parse(c.doc);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().What().find(c.error_part), std::string::npos) << c.what << ": " << r.error().What();
  }
}

}  // namespace
}  // namespace hx
