/*
 * Runs database preparation against scratch MySQL databases and checks the results: a fresh
 * install, an Administrator password taken from the environment or generated into a file, a
 * database of the earlier product converted and then migrated, migration order and failure, error
 * paths, the pure helpers, and transaction rollback and commit. Each test creates its own scratch
 * database and inspects it through a separate pool from PoolOn, so its checks do not go through
 * the pool that SetupDb publishes. Log output is captured by swapping the log sink, so tests can
 * require or forbid exact log text. Tests that change HEXMOOR_ADMIN_PASSWORD restore its earlier
 * value.
 */
#include "database/base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "database/password.h"
#include "logging.h"
#include "testing/db.h"
#include "testing/support.h"

namespace hx {
namespace {

using hx::testing::TestDatabase;
using hx::testing::TestDbSettings;

// Every query in these tests runs under a background context with no deadline.
Context Bg() { return Context::Background(); }

// Turns a failed Result into an exception carrying the error text, so a failing helper query
// aborts the test instead of handing back an empty value.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().What());
  return std::move(*r);
}

// Collects log lines while alive.
class LogCapture : public log::Sink {
 public:
  LogCapture() = default;
  // The mutex lets lines arrive from any thread while the test thread reads them through Has or
  // All.
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  // Substring match over every captured line; tests use it both to require text and to forbid it,
  // such as a password.
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Joins every captured line, one per line, for assertion failure messages.
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a fresh capture as the log sink and puts back whatever sink SetSink returned when it
// goes away; nested captures are therefore restored in reverse order of creation.
struct ScopedCapture {
  std::shared_ptr<LogCapture> cap = std::make_shared<LogCapture>();
  std::shared_ptr<log::Sink> old;
  ScopedCapture() { old = log::SetSink(cap); }
  ~ScopedCapture() { log::SetSink(old); }
  // Lets tests write cap->Has(...) directly on the capture.
  LogCapture* operator->() { return cap.get(); }
};

// Opens a pool of its own on the named database with the test server's options, independent of the
// shared pool and of any closer from SetupDb.
std::shared_ptr<mysql::Pool> PoolOn(const std::string& db) {
  auto o = TestDatabase::Get().Options();
  o.database = db;
  return Must(mysql::Pool::Open(o, {}));
}

// Reads the first column of the single row as an int; also used for queries that are not counts,
// such as reading a granted level of 58500 or a commid of 42.
int Count(mysql::Pool& p, const std::string& sql) { return Must(p.QueryRow(Bg(), sql)).Get<int>(0); }

// The shape of a schema: every column with its type, nullability and
// default, and every index with its columns.
std::vector<std::string> SchemaOf(mysql::Pool& p, const std::string& db) {
  // Leaves the schema name out of every line, so two databases with different names compare equal;
  // COALESCE turns NULL defaults and collations into "-".
  std::vector<std::string> out;
  auto cols = Must(p.Query(Bg(),
                           "SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE, "
                           "COALESCE(COLUMN_DEFAULT, '-'), COALESCE(COLLATION_NAME, '-') FROM information_schema.COLUMNS "
                           "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION",
                           db));
  // The ORDER BY clauses give a fixed line order, so two schemas can be compared as plain vectors.
  for (const auto& r : cols)
    out.push_back(fmt::format("{}.{} #{} {} null={} default={} {}", r.Get<std::string>(0), r.Get<std::string>(1),
                              r.Get<int>(2), r.Get<std::string>(3), r.Get<std::string>(4), r.Get<std::string>(5),
                              r.Get<std::string>(6)));
  auto idx = Must(p.Query(Bg(),
                          "SELECT TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE, INDEX_TYPE "
                          "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? "
                          "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX",
                          db));
  for (const auto& r : idx)
    out.push_back(fmt::format("{} index {} {}:{} nonunique={} {}", r.Get<std::string>(0), r.Get<std::string>(1),
                              r.Get<int>(2), r.Get<std::string>(3), r.Get<int>(4), r.Get<std::string>(5)));
  return out;
}

// The 34 tables of a current installation, in the order ORDER BY TABLE_NAME returns them.
const std::vector<std::string> kTables = {
    "adverts",     "audit",      "commban",    "commftrs",      "commmember",   "commtoconf", "communities",
    "confalias",   "confcustom", "confhotlist", "confmember",   "confs",        "confsettings", "contacts",
    "emailban",    "globals",    "imagestore", "ipban",         "postattach",   "postdata",    "postdogear",
    "postpublish", "posts",      "propcomm",   "propconf",      "propglobal",   "propuser",    "refcategory",
    "sideboxes",   "topicbozo",  "topics",     "topicsettings", "userprefs",    "users"};

// With one built-in migration, a fresh install runs the install script and then exactly that
// migration, so the log reports one script and the version ends at its name.
TEST(DbSetup, FreshInstallReachesTheCurrentVersionWithEveryTableAndRow) {
  std::string db = TestDatabase::Get().CreateScratch("fresh");
  ScopedCapture cap;
  auto setup = SetupDb(TestDbSettings(db));
  ASSERT_TRUE(setup) << setup.error().What();
  EXPECT_EQ(setup->version, "2026041801");
  EXPECT_TRUE(cap->Has("msg=\"1 migration script(s) to be applied\"")) << cap->All();
  EXPECT_TRUE(cap->Has("applying migration script: 2026041801.sql"));
  // The logged connection string must show the user but only "****" for the password.
  EXPECT_TRUE(cap->Has("dsn=root:****@tcp(")) << cap->All();

  auto p = PoolOn(db);
  std::vector<std::string> tables;
  for (const auto& r : Must(p->Query(Bg(), "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                                           "ORDER BY TABLE_NAME", db)))
    tables.push_back(r.Get<std::string>(0));
  EXPECT_EQ(tables, kTables);

  EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT version FROM globals")).Get<std::string>(0), "2026041801");
  // Row counts left by the install script and the migration together; posts starts empty.
  std::map<std::string, int> counts = {
      {"refcategory", 364}, {"adverts", 24},  {"users", 2},        {"userprefs", 2},  {"propuser", 2},
      {"contacts", 4},      {"sideboxes", 6}, {"confhotlist", 2},  {"communities", 2}, {"propcomm", 2},
      {"commftrs", 9},      {"commmember", 3}, {"confs", 3},       {"commtoconf", 3}, {"confalias", 3},
      {"propconf", 3},      {"confmember", 3}, {"propglobal", 1},  {"globals", 1},    {"posts", 0}};
  for (const auto& [table, n] : counts) EXPECT_EQ(Count(*p, "SELECT COUNT(*) FROM " + table), n) << table;

  // The ORDER BY puts the aliases in (commid, confid) order, so the first row is (1, 1) and the
  // third is (2, 3).
  auto aliases = Must(p->Query(Bg(), "SELECT commid, confid, alias FROM confalias ORDER BY commid, confid"));
  ASSERT_EQ(aliases.size(), 3u);
  EXPECT_EQ(fmt::format("{} {} {}", aliases[0].Get<int>(0), aliases[0].Get<int>(1), aliases[0].Get<std::string>(2)),
            "1 1 Admin_Notes");
  EXPECT_EQ(fmt::format("{} {} {}", aliases[2].Get<int>(0), aliases[2].Get<int>(1), aliases[2].Get<std::string>(2)),
            "2 3 Test");

  auto g = Must(p->QueryRow(Bg(), "SELECT * FROM globals"));
  EXPECT_EQ(g.Get<int>("posts_per_page"), 20);
  EXPECT_EQ(g.Get<int>("comm_create_lvl"), 1000);
  auto ad = Must(p->QueryRow(Bg(), "SELECT imagepath, pathstyle, caption FROM adverts WHERE adid = 24"));
  EXPECT_EQ(ad.Get<std::string>(0), "images/ads/ad24.gif");
  EXPECT_TRUE(ad.IsNull(2));
  auto sys = Must(p->QueryRow(Bg(), "SELECT name, parent, hide_dir, hide_search FROM refcategory WHERE catid = 15"));
  EXPECT_EQ(sys.Get<std::string>(0), "System");
  // Both hide flags are checked with a single comparison of their sum.
  EXPECT_EQ(sys.Get<int>(2) + sys.Get<int>(3), 2);

  // The Administrator has an Argon2id hash of the configured password.
  auto admin = Must(p->QueryRow(Bg(), "SELECT uid, passhash, base_lvl FROM users WHERE username = ?", "administrator"));
  // uid 2 is the Administrator; its hash is built from the password that TestDbSettings
  // configures, which CheckPassword must accept.
  EXPECT_EQ(admin.Get<int>(0), 2);
  EXPECT_TRUE(admin.Get<std::string>(1).starts_with("$argon2id$"));
  EXPECT_TRUE(CheckPassword(admin.Get<std::string>(1), "admin-test-password"));
  EXPECT_EQ(admin.Get<int>(2), 64999);
  // uid 1 is the anonymous account and is installed with an empty hash.
  EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT passhash FROM users WHERE uid = 1")).Get<std::string>(0), "");

  // Case- and accent-insensitive names and aliases.
  auto dup = p->Exec(Bg(), "INSERT INTO users (username, passhash, base_lvl, created) VALUES (?, '', 100, NOW())",
                     "ADMINISTRATOR");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().mysql_errno(), 1062u);
  EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT commid FROM communities WHERE alias = ?", "coffeehouse")).Get<int>(0), 2);
  // The accented spelling finds the same community, so alias lookups ignore accents.
  EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT commid FROM communities WHERE alias = ?", "cöffeehouse")).Get<int>(0), 2);
  EXPECT_EQ(Count(*p, "SELECT COUNT(*) FROM refcategory WHERE name = 'Antiques'"), 2);
  // Two rows named 'Antiques' already exist, so the name alone is not unique; this insert collides
  // through a key that also includes other columns of the row and compares the name
  // case-insensitively.
  auto twin = p->Exec(Bg(), "INSERT INTO refcategory (catid, parent, symlink, name) VALUES (999, 1, -1, 'ANTIQUES')");
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().mysql_errno(), 1062u);

  // The anonymous account is a hidden, locked member of community 2.
  auto anon = Must(p->QueryRow(Bg(), "SELECT granted_lvl, locked, hidden FROM commmember WHERE commid = 2 AND uid = 1"));
  // Packs three values into one number as granted_lvl*100 + locked*10 + hidden; granted 100,
  // locked 1 and hidden 1 give 10000 + 10 + 1 = 10011.
  EXPECT_EQ(anon.Get<int>(0) * 100 + anon.Get<int>(1) * 10 + anon.Get<int>(2), 10011);

  // A second start finds the current version and runs nothing.
  ScopedCapture again;
  auto second = SetupDb(TestDbSettings(db));
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(second->version, "2026041801");
  EXPECT_TRUE(again->Has("msg=\"0 migration script(s) to be applied\"")) << again->All();
  EXPECT_FALSE(again->Has("installing"));
  // Closers run in reverse order of the starts.
  second->closer();
  setup->closer();
}

// Clears the configured password and the environment variable, so SetupDb has to generate a
// password and write it to the sandbox directory.
TEST(DbSetup, GeneratedAdministratorPasswordGoesToAnOwnerOnlyFile) {
  std::string db = TestDatabase::Get().CreateScratch("genpw");
  hx::testing::Sandbox dir;
  auto s = TestDbSettings(db);
  s.admin_password.clear();
  s.admin_password_dir = dir.path();
  const char* saved = std::getenv("HEXMOOR_ADMIN_PASSWORD");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("HEXMOOR_ADMIN_PASSWORD");
  ScopedCapture cap;
  auto setup = SetupDb(s);
  // Restores the variable before the first assertion, so a failing ASSERT cannot leave it unset
  // for later tests.
  if (keep) setenv("HEXMOOR_ADMIN_PASSWORD", keep->c_str(), 1);
  ASSERT_TRUE(setup) << setup.error().What();

  auto file = dir / kAdminPasswordFile;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner's read and write bits may be set on the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pw = hx::testing::ReadFile(file);
  ASSERT_FALSE(pw.empty());
  pw.pop_back();  // newline
  // The file holds the password followed by one newline; without the newline it must be at least
  // 16 characters.
  EXPECT_GE(pw.size(), 16u);
  // The log names the file's path but must never contain the password itself.
  EXPECT_TRUE(cap->Has(file.string()));
  EXPECT_FALSE(cap->Has(pw)) << "the password must never be logged";

  auto p = PoolOn(db);
  auto hash = Must(p->QueryRow(Bg(), "SELECT passhash FROM users WHERE uid = 2")).Get<std::string>(0);
  EXPECT_TRUE(CheckPassword(hash, pw));
  setup->closer();
}

// A first start that died between the install script and storing the
// Administrator's hash: every later start sets the password, from the
// environment or a generated file, and leaves a stored hash alone.
TEST(DbSetup, LaterStartSetsAMissingAdministratorPassword) {
  const char* saved = std::getenv("HEXMOOR_ADMIN_PASSWORD");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* name;
    const char* env;  // HEXMOOR_ADMIN_PASSWORD, or nullptr for a generated one
  };
  for (const Case& c : {Case{"from the environment", "env-admin-pw"}, Case{"generated", nullptr}}) {
    SCOPED_TRACE(c.name);
    std::string db = TestDatabase::Get().CreateScratch("nopw");
    auto first = SetupDb(TestDbSettings(db));
    ASSERT_TRUE(first) << first.error().What();
    first->closer();
    auto p = PoolOn(db);
    Must(p->Exec(Bg(), "UPDATE users SET passhash = '' WHERE uid = 2"));

    hx::testing::Sandbox dir;
    auto s = TestDbSettings(db);
    s.admin_password.clear();
    s.admin_password_dir = dir.path();
    // Picks where the missing password comes from for this case: the environment, or generation
    // when the variable is unset.
    if (c.env)
      setenv("HEXMOOR_ADMIN_PASSWORD", c.env, 1);
    else
      unsetenv("HEXMOOR_ADMIN_PASSWORD");
    ScopedCapture cap;
    auto again = SetupDb(s);
    ASSERT_TRUE(again) << again.error().What();
    // The version is already current, so the password is set on a start that applies no
    // migrations.
    EXPECT_TRUE(cap->Has("msg=\"0 migration script(s) to be applied\"")) << cap->All();
    auto file = dir / kAdminPasswordFile;
    std::string pw = c.env ? std::string(c.env) : hx::testing::ReadFile(file);
    if (!c.env) {
      ASSERT_FALSE(pw.empty());
      pw.pop_back();  // newline
      EXPECT_TRUE(cap->Has(file.string()));
      EXPECT_FALSE(cap->Has(pw)) << "the password must never be logged";
    } else {
      // A password from the environment writes no file.
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    auto hash = Must(p->QueryRow(Bg(), "SELECT passhash FROM users WHERE uid = 2")).Get<std::string>(0);
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_TRUE(CheckPassword(hash, pw));
    again->closer();

    // A stored hash is never replaced.
    setenv("HEXMOOR_ADMIN_PASSWORD", "another-pw", 1);
    // The environment now holds a different password, yet the stored hash from the previous start
    // must stay byte for byte.
    auto third = SetupDb(s);
    ASSERT_TRUE(third) << third.error().What();
    EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT passhash FROM users WHERE uid = 2")).Get<std::string>(0), hash);
    third->closer();
  }
  if (keep)
    setenv("HEXMOOR_ADMIN_PASSWORD", keep->c_str(), 1);
  else
    unsetenv("HEXMOOR_ADMIN_PASSWORD");
}

// Turns a freshly installed database into one of the earlier product by
// undoing each step of the conversion.
constexpr const char* kBackToEarlierProduct = R"(
ALTER TABLE globals DROP COLUMN version;
ALTER TABLE globals RENAME COLUMN max_comm_mbr_page TO max_sig_mbr_page, RENAME COLUMN comm_create_lvl TO sig_create_lvl;
ALTER TABLE audit RENAME COLUMN commid TO sigid, RENAME INDEX comm_view TO sig_view;
ALTER TABLE contacts RENAME COLUMN owner_commid TO owner_sigid;
ALTER TABLE communities RENAME COLUMN commid TO sigid, RENAME COLUMN commname TO signame;
RENAME TABLE communities TO sigs;
ALTER TABLE commftrs RENAME COLUMN commid TO sigid;
RENAME TABLE commftrs TO sigftrs;
ALTER TABLE commmember RENAME COLUMN commid TO sigid;
RENAME TABLE commmember TO sigmember;
ALTER TABLE commban RENAME COLUMN commid TO sigid;
RENAME TABLE commban TO sigban;
ALTER TABLE commtoconf RENAME COLUMN commid TO sigid;
RENAME TABLE commtoconf TO sigtoconf;
ALTER TABLE confhotlist RENAME COLUMN commid TO sigid;
ALTER TABLE postpublish RENAME COLUMN commid TO sigid;
ALTER TABLE ipban DROP INDEX by_mask, DROP COLUMN address_lo, DROP COLUMN address_hi, DROP COLUMN mask_lo,
  DROP COLUMN mask_hi, ADD COLUMN address VARCHAR(64) NOT NULL AFTER id, ADD COLUMN mask VARCHAR(64) NOT NULL AFTER address,
  ADD INDEX by_mask (mask);
ALTER TABLE users MODIFY email_confnum INT NOT NULL, MODIFY passhash VARCHAR(64) NOT NULL;
CREATE TABLE refaudit (event INT NOT NULL PRIMARY KEY, descr VARCHAR(255));
INSERT INTO refaudit VALUES (1, 'Server Startup');
UPDATE users SET passhash = SHA1('old-admin-password') WHERE uid = 2;
INSERT INTO sigs (sigid, createdate, read_lvl, write_lvl, create_lvl, delete_lvl, join_lvl, host_uid, signame, alias)
  VALUES (17, '2010-05-01 10:00:00', 100, 58000, 58000, 65500, 500, 2, 'Knitting Circle', 'knit'),
         (42, '2011-06-02 11:00:00', 100, 58000, 58000, 65500, 500, 5, 'Rail Fans', 'rail');
INSERT INTO users (uid, username, passhash, base_lvl, created, email_confnum)
  VALUES (5, 'trainspotter', SHA1('choo'), 1000, '2011-01-01 00:00:00', 0);
INSERT INTO sigmember (sigid, uid, granted_lvl) VALUES (17, 5, 6500), (42, 5, 58500), (42, 2, 6500);
INSERT INTO confs (confid, createdate, read_lvl, post_lvl, create_lvl, hide_lvl, nuke_lvl, change_lvl, delete_lvl, name)
  VALUES (9, '2011-06-02 11:00:00', 100, 100, 100, 100, 100, 100, 100, 'Timetables');
INSERT INTO sigtoconf (sigid, confid, sequence) VALUES (42, 9, 10), (17, 9, 20);
INSERT INTO confalias (confid, alias) VALUES (9, 'times');
INSERT INTO confhotlist (uid, sequence, sigid, confid) VALUES (5, 100, 42, 9), (5, 200, 2, 2);
INSERT INTO ipban (address, mask, enable, message, block_by, block_on)
  VALUES ('10.0.0.0', '255.0.0.0', 1, 'go away', 2, '2012-01-01 00:00:00');
INSERT INTO audit (on_date, event, uid, sigid, data1) VALUES ('2012-01-01 00:00:00', 1, 2, 42, 'x=1');
)";

// Builds a database of the earlier product by running the raw install script and then reversing
// the conversion, then checks that SetupDb converts and migrates it into the same schema as a
// fresh install.
TEST(DbSetup, DatabaseOfTheEarlierProductIsConvertedAndMigrated) {
  // The reference: a fresh installation.
  std::string fresh = TestDatabase::Get().CreateScratch("ref");
  auto ref = SetupDb(TestDbSettings(fresh));
  ASSERT_TRUE(ref) << ref.error().What();

  std::string db = TestDatabase::Get().CreateScratch("old");
  {
    auto o = TestDatabase::Get().Options();
    o.database = db;
    o.multi_statements = true;
    auto c = Must(mysql::Conn::Connect(o));
    std::string install = BuiltinDbScripts().install;
    auto coll = Must(c->QueryRow(Bg(), "SELECT COUNT(*) FROM information_schema.COLLATIONS WHERE "
                                        "COLLATION_NAME = 'utf8mb4_0900_ai_ci'"));
    // On a server that lacks the utf8mb4_0900_ai_ci collation, every occurrence in the script is
    // rewritten to utf8mb4_uca1400_ai_ci; 18 is the length of "utf8mb4_0900_ai_ci", and the loop
    // ends because the replacement text no longer contains the searched name.
    if (coll.Get<int>(0) == 0) {
      for (std::size_t pos; (pos = install.find("utf8mb4_0900_ai_ci")) != std::string::npos;)
        install.replace(pos, 18, "utf8mb4_uca1400_ai_ci");
    }
    auto r = c->ExecScript(Bg(), install);
    ASSERT_TRUE(r) << r.error().What();
    r = c->ExecScript(Bg(), kBackToEarlierProduct);
    ASSERT_TRUE(r) << r.error().What();
  }

  ScopedCapture cap;
  auto setup = SetupDb(TestDbSettings(db));
  ASSERT_TRUE(setup) << setup.error().What() << cap->All();
  EXPECT_EQ(setup->version, "2026041801");
  // Preparation logs that it is converting, then applies the single built-in migration on top.
  EXPECT_TRUE(cap->Has("converting"));
  EXPECT_TRUE(cap->Has("msg=\"1 migration script(s) to be applied\""));

  auto p = PoolOn(db);
  auto ref_pool = PoolOn(fresh);
  // After conversion and migration, columns, types, defaults, collations and indexes must equal
  // those of the fresh install.
  EXPECT_EQ(SchemaOf(*p, db), SchemaOf(*ref_pool, fresh));

  auto comms = Must(p->Query(Bg(), "SELECT commid, commname FROM communities ORDER BY commid"));
  std::vector<std::string> got;
  for (const auto& r : comms) got.push_back(fmt::format("{}:{}", r.Get<int>(0), r.Get<std::string>(1)));
  // The communities seeded under the old names (17 and 42) survive the table renames next to the
  // two installed ones.
  EXPECT_EQ(got, (std::vector<std::string>{"1:Administration", "2:Coffeehouse", "17:Knitting Circle", "42:Rail Fans"}));
  EXPECT_EQ(Count(*p, "SELECT granted_lvl FROM commmember WHERE commid = 42 AND uid = 5"), 58500);
  EXPECT_EQ(Count(*p, "SELECT COUNT(*) FROM confhotlist WHERE uid = 5 AND commid = 42 AND confid = 9"), 1);
  EXPECT_EQ(Count(*p, "SELECT commid FROM audit WHERE data1 = 'x=1'"), 42);
  // The alias of a conference linked into two communities now exists in both.
  EXPECT_EQ(Count(*p, "SELECT COUNT(*) FROM confalias WHERE confid = 9 AND alias = 'times'"), 2);
  // Old bans lost their addresses: they must not stay in force.
  auto ban = Must(p->QueryRow(Bg(), "SELECT enable, mask_lo, mask_hi FROM ipban"));
  // The old text addresses were dropped, so a converted ban has to end up disabled.
  EXPECT_EQ(ban.Get<int>(0), 0);
  // Old SHA-1 password hashes are still accepted.
  auto hash = Must(p->QueryRow(Bg(), "SELECT passhash FROM users WHERE uid = 5")).Get<std::string>(0);
  EXPECT_TRUE(CheckPassword(hash, "choo"));
  // An old SHA-1 hash still verifies and is marked for rehashing.
  EXPECT_TRUE(PasswordNeedsRehash(hash));
  setup->closer();
  ref->closer();
}

// The migration list is deliberately unordered and mixed with files that are not migrations; three
// scripts run in byte order, and the third fails on its second statement.
TEST(DbSetup, MigrationsRunInByteOrderAndAFailureKeepsTheLastGoodVersion) {
  std::string db = TestDatabase::Get().CreateScratch("mig");
  DbScripts scripts = BuiltinDbScripts();
  std::string builtin_migration;
  for (const auto& [n, t] : scripts.migrations)
    if (n == "2026041801.sql") builtin_migration = t;
  ASSERT_FALSE(builtin_migration.empty());
  scripts.migrations = {
      {"2026050201.sql", "INSERT INTO propglobal (ndx, data) VALUES (52, 'b');\nINSERT INTO missing VALUES (1);"},
      {"README.txt", "this is not SQL"},
      {"2026050101.sql", "INSERT INTO propglobal (ndx, data) VALUES (51, (SELECT COUNT(*) FROM confalias WHERE commid = 2))"},
      {"2026041801.sql", builtin_migration},
      {"notes.sql", "also not SQL"},
  };
  ScopedCapture cap;
  auto first = SetupDb(TestDbSettings(db), scripts);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().What().find("Unable to apply migration script 2026050201.sql: statement 2: Error 1146"),
            std::string::npos)
      << first.error().What();
  EXPECT_EQ(first.error().mysql_errno(), 1146u);
  EXPECT_TRUE(cap->Has("msg=\"3 migration script(s) to be applied\"")) << cap->All();

  auto p = PoolOn(db);
  // The version is that of the last script that succeeded, not of the one that failed.
  EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT version FROM globals")).Get<std::string>(0), "2026050101");
  // 2026050101 ran after the per-community aliases existed.
  EXPECT_EQ(Must(p->QueryRow(Bg(), "SELECT data FROM propglobal WHERE ndx = 51")).Get<std::string>(0), "2");

  // The next start tries the failed one again, and only that one.
  scripts.migrations[0].second = "INSERT INTO propglobal (ndx, data) VALUES (53, 'c')";
  ScopedCapture again;
  auto second = SetupDb(TestDbSettings(db), scripts);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(second->version, "2026050201");
  EXPECT_TRUE(again->Has("msg=\"1 migration script(s) to be applied\"")) << again->All();
  EXPECT_TRUE(again->Has("applying migration script: 2026050201.sql"));

  // A database from a newer build keeps its version and gets nothing.
  Must(p->Exec(Bg(), "UPDATE globals SET version = '2099010101'"));
  ScopedCapture newer;
  auto third = SetupDb(TestDbSettings(db), scripts);
  ASSERT_TRUE(third) << third.error().What();
  EXPECT_EQ(third->version, "2099010101");
  EXPECT_TRUE(newer->Has("msg=\"0 migration script(s) to be applied\""));
  second->closer();
  third->closer();
}

TEST(DbSetup, UnreadableVersionAndUnknownDriverStopPreparation) {
  std::string db = TestDatabase::Get().CreateScratch("bad");
  auto s = TestDbSettings(db);
  // On an empty database an unknown driver fails at the install step.
  s.driver = "postgres";
  auto none = prepareDB(s, BuiltinDbScripts());
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->What(), "No install script for database driver: postgres");

  auto p = PoolOn(db);
  // A globals table without a row makes the version unreadable; SetupDb fails with the no-rows
  // error and logs it.
  Must(p->Exec(Bg(), "CREATE TABLE globals (version CHAR(10) NOT NULL)"));
  ScopedCapture cap;
  auto empty = SetupDb(TestDbSettings(db));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(mysql::kErrNoRows));
  EXPECT_TRUE(cap->Has("*** cannot get version number: sql: no rows in result set")) << cap->All();

  Must(p->Exec(Bg(), "INSERT INTO globals VALUES ('2026041801')"));
  // With a version present, preparation gets past the install step, and the same unknown driver
  // fails at the migration step.
  auto other = prepareDB(s, BuiltinDbScripts());
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->What(), "No migration scripts for database driver: postgres");

  s.driver = "mysql";
  s.password = "wrong";
  s.user = "nobody";
  // Wrong credentials fail with MySQL error 1045 (access denied).
  auto denied = SetupDb(s);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().mysql_errno(), 1045u);
}

TEST(DbSetup, HelpersTable) {
  EXPECT_EQ(classifyGetError(Error("x").WithMysqlErrno(1146)), 1);
  EXPECT_EQ(classifyGetError(Error("x").WithMysqlErrno(1054)), 2);
  EXPECT_EQ(classifyGetError(Error("x").WithMysqlErrno(1045)), 0);
  // The classification also finds the MySQL error number inside a wrapping error.
  EXPECT_EQ(classifyGetError(Error::Wrap("outer", Error("x").WithMysqlErrno(1146))), 1);

  DbSettings s;
  s.user = "u";
  s.password = "secret";
  s.host = "db:3307";
  s.database = "hx";
  EXPECT_EQ(buildMysqlDSN(s, false), "u:secret@tcp(db:3307)/hx?parseTime=true&loc=UTC");
  // Masking replaces only the password, and the multi-statement flag is appended after the fixed
  // parameters.
  EXPECT_EQ(buildMysqlDSN(s, true, true), "u:****@tcp(db:3307)/hx?parseTime=true&loc=UTC&multiStatements=true");

  DbScripts scripts;
  for (const char* n : {"2026050101.sql", "x2026041801", "2026030501.sql", "README.txt", "2026041801.sql", ".sql",
                        "abc2026060101def.sql", "202604180.sql"})
    scripts.migrations.emplace_back(n, "");
  // The expectations show the rules: names sort in byte order (digits before letters), names
  // without ten digits in a row such as "202604180.sql", ".sql" or "README.txt" never appear, and
  // a name equal to the version plus ".sql" is not pending while "x2026041801" still is.
  EXPECT_EQ(PendingMigrations(scripts, "2026030501"),
            (std::vector<std::string>{"2026041801.sql", "2026050101.sql", "abc2026060101def.sql", "x2026041801"}));
  EXPECT_EQ(PendingMigrations(scripts, "2026041801"),
            (std::vector<std::string>{"2026050101.sql", "abc2026060101def.sql", "x2026041801"}));
}

TEST(DbSetup, TransactionUsesTheSharedPool) {
  // Puts the test schema in place so that hxdb() and transaction() have a shared pool to work on.
  hx::testing::InstallSchema();
  {
    auto tx = transaction(Bg());
    Must(tx.Exec(Bg(), "INSERT INTO propglobal (ndx, data) VALUES (77, 'tx')"));
  }
  // The first transaction went out of scope without Commit, so its insert was rolled back.
  EXPECT_EQ(Count(hxdb(), "SELECT COUNT(*) FROM propglobal WHERE ndx = 77"), 0);
  {
    auto tx = transaction(Bg());
    Must(tx.Exec(Bg(), "INSERT INTO propglobal (ndx, data) VALUES (77, 'tx')"));
    EXPECT_TRUE(tx.Commit());
  }
  EXPECT_EQ(Count(hxdb(), "SELECT COUNT(*) FROM propglobal WHERE ndx = 77"), 1);
  // Removes the row again so later tests on the shared schema start without it.
  Must(hxdb().Exec(Bg(), "DELETE FROM propglobal WHERE ndx = 77"));

  // A negative timeout gives a context that has already expired, so the transaction cannot begin
  // and transaction() panics.
  auto [done, cancel] = Bg().WithTimeout(std::chrono::seconds(-1));
  EXPECT_THROW(transaction(done), log::PanicError);
}

}  // namespace
}  // namespace hx
