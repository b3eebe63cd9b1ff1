/*
 * Sets up the storage layer. prepareDB connects once with multi-statements enabled and reads the
 * schema version from globals. When that read fails in a recognized way, it runs the install or
 * conversion script. It then applies pending migration scripts in name order, recording each one's
 * version, and gives the Administrator an initial password. SetupDb opens the pool, publishes it
 * for hxdb(), checks the version against the globals record, and returns a closer. The closer runs
 * the stop functions in reverse and closes the pool. Scripts are the built-in ones unless a
 * DbScripts is passed.
 */
#include "database/base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/ranges.h>

#include "config/config.h"
#include "database/globals.h"
#include "database/password.h"
#include "logging.h"
#include "platform/builtin.h"

namespace hx {

namespace {

// Migration script names are the built-in paths with this prefix removed.
constexpr std::string_view kMigrateDir = "database/sql/mysql-migrate/";
// The collation the scripts are written for, and the equivalents used by
// servers that lack it, in order of preference.
constexpr std::string_view kScriptCollation = "utf8mb4_0900_ai_ci";
// PickCollation tries these in this order. The first is the scripts' own, so a server that accepts
// it runs the scripts unchanged.
constexpr std::string_view kCollationChoices[] = {"utf8mb4_0900_ai_ci", "utf8mb4_uca1400_ai_ci",
                                                 "utf8mb4_unicode_520_ci"};

// Read on every data call, so without a lock; every pool ever published
// stays alive in g_hxdb_all (only tests publish more than one).
std::atomic<mysql::Pool*> g_hxdb{nullptr};
// Guards g_hxdb_all and serializes publishing; readers of g_hxdb never take it.
std::mutex g_hxdb_mu;
std::vector<std::shared_ptr<mysql::Pool>> g_hxdb_all;

mysql::ConnectOptions OptionsOf(const DbSettings& s, bool multi) {
  mysql::ConnectOptions o;
  o.host = s.host;
  o.user = s.user;
  o.password = s.password;
  o.database = s.database;
  // Only prepareDB's connection enables multiple statements, since it runs whole scripts; the
  // pool's connections do not.
  o.multi_statements = multi;
  return o;
}

// "2026041801.sql" -> "2026041801"; names of three characters or fewer
// keep their ending.
std::string BaseName(const std::string& name) {
  // Only a ".sql" ending is removed; "notes.txt" stays "notes.txt".
  if (name.size() > 3 && name.ends_with(".sql")) return name.substr(0, name.size() - 4);
  return name;
}

// True when some run of at least ten consecutive ASCII digits appears: "v0123456789" passes,
// "123456789" does not.
bool HasTenDigitRun(const std::string& s) {
  int run = 0;
  for (char c : s) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 10) return true;
  }
  return false;
}

// Only the mysql driver has scripts; any other driver fails before anything runs.
Result<std::string> databaseInstallScript(const DbSettings& s, const DbScripts& scripts) {
  if (s.driver != "mysql") return Fail("No install script for database driver: {}", s.driver);
  return scripts.install;
}

Result<std::string> databaseConvertScript(const DbSettings& s, const DbScripts& scripts) {
  if (s.driver != "mysql") return Fail("No conversion script for database driver: {}", s.driver);
  return scripts.convert;
}

Result<std::vector<std::string>> databaseMigrationScripts(const DbSettings& s, const DbScripts& scripts,
                                                          const std::string& version) {
  if (s.driver != "mysql") return Fail("No migration scripts for database driver: {}", s.driver);
  return PendingMigrations(scripts, version);
}

// Reads the version string from globals. A failure here is sorted by classifyGetError in
// prepareDB.
Result<std::string> databaseVersionNumber(const Context& ctx, mysql::Conn& c) {
  auto row = c.QueryRow(ctx, "SELECT version FROM globals");
  if (!row) return std::unexpected(row.error());
  return row->Get<std::string>(0);
}

Result<void> setDatabaseVersionNumber(const Context& ctx, mysql::Conn& c, const std::string& v) {
  auto r = c.Exec(ctx, "UPDATE globals SET version = ?", v);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The server's best equivalent of the collation the scripts name: the
// first of the choices the server accepts. (Catalog tables name collations
// differently across servers, so the server is asked to use each one.)
Result<std::string> PickCollation(const Context& ctx, mysql::Conn& c) {
  std::optional<Error> last;
  for (std::string_view name : kCollationChoices) {
    auto r = c.Query(ctx, fmt::format("SELECT _utf8mb4'a' COLLATE {}", name));
    if (r) return std::string(name);
    // Errors with no server code, or with a code of 2000 and up, end the search at once. Other
    // refusals move on to the next name.
    if (r.error().mysql_errno() == 0 || r.error().mysql_errno() >= 2000) return std::unexpected(r.error());
    last = r.error();
  }
  // Reached only when every choice was refused; wraps the last refusal.
  return Wrapf(*last, "the database server offers none of the collations {}", fmt::join(kCollationChoices, ", "));
}

std::string WithCollation(std::string script, const std::string& collation) {
  if (collation == kScriptCollation) return script;
  std::size_t pos = 0;
  // Replaces every occurrence and moves past the inserted text, so a replacement that contains the
  // searched name is not matched again.
  while ((pos = script.find(kScriptCollation, pos)) != std::string::npos) {
    script.replace(pos, kScriptCollation.size(), collation);
    pos += collation.size();
  }
  return script;
}

// Writes a generated password to an owner-only file and returns the path.
Result<std::filesystem::path> WritePasswordFile(const DbSettings& s, const std::string& password) {
  std::filesystem::path dir = s.admin_password_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) return Fail("cannot find the working directory: {}", ec.message());
  }
  auto path = dir / kAdminPasswordFile;
  // O_NOFOLLOW refuses a symlink at the last path component, and O_TRUNC overwrites an earlier
  // file. The 0600 mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot write {}: {}", path.string(), std::strerror(errno));
  std::string text = password + "\n";
  // fchmod also narrows the mode of an existing file. errno is saved before close can change it.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  // close runs even when the write failed, and a failure of either one fails the call.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return Fail("cannot write {}: {}", path.string(), std::strerror(err));
  return path;
}

// The initial Administrator password: the setting, the environment, or a
// generated one that is written to a file for the operator.
Result<std::string> AdminPassword(const DbSettings& s) {
  // The order is: the setting, then a non-empty HEXMOOR_ADMIN_PASSWORD, then a generated password.
  // Only a generated password is written to a file.
  if (!s.admin_password.empty()) return s.admin_password;
  if (const char* env = std::getenv("HEXMOOR_ADMIN_PASSWORD"); env && *env) return std::string(env);
  std::string pw = GenerateStrongPassword();
  auto path = WritePasswordFile(s, pw);
  if (!path) return std::unexpected(path.error());
  log::Warn("initial Administrator password written to {}", path->string());
  return pw;
}

// Gives the Administrator (uid 2) the initial password when the stored
// hash is empty. A fresh install stores it right after the install script;
// checking on every start also repairs a database whose first start was
// interrupted between the two steps.
Result<void> SetInitialAdminPassword(const Context& ctx, mysql::Conn& c, const DbSettings& s) {
  auto row = c.QueryRow(ctx, "SELECT passhash FROM users WHERE uid = 2 AND username = 'Administrator'");
  if (!row) {
    // No Administrator row means there is nothing to set, which is not an error.
    if (row.error().Is(mysql::kErrNoRows)) return {};
    return Wrapf(row.error(), "reading the Administrator password");
  }
  if (!row->Get<std::string>(0).empty()) return {};
  auto pw = AdminPassword(s);
  if (!pw) return std::unexpected(pw.error());
  auto hash = HashPassword(*pw);
  if (!hash) return std::unexpected(hash.error());
  // `passhash = ''` in the WHERE keeps a password set since the read from being overwritten.
  if (auto r = c.Exec(ctx, "UPDATE users SET passhash = ? WHERE uid = 2 AND passhash = ''", *hash); !r)
    return Wrapf(r.error(), "setting the Administrator password");
  log::Info("initial Administrator password set");
  return {};
}

}  // namespace

DbScripts BuiltinDbScripts() {
  DbScripts out;
  // A missing built-in script leaves its field empty instead of failing here.
  if (auto f = builtin::Find("database/sql/install.sql")) out.install = std::string(*f);
  if (auto f = builtin::Find("database/sql/convert.sql")) out.convert = std::string(*f);
  for (std::string_view path : builtin::List(kMigrateDir)) {
    auto f = builtin::Find(path);
    if (!f) continue;
    // Stored under its name relative to kMigrateDir, e.g. "database/sql/mysql-migrate/X.sql"
    // becomes "X.sql".
    out.migrations.emplace_back(std::string(path.substr(kMigrateDir.size())), std::string(*f));
  }
  return out;
}

DbSettings DbSettingsFromConfig() {
  const auto& cfg = GlobalConfig();
  const auto& eff = GlobalComputedConfig();
  DbSettings s;
  s.driver = eff.DatabaseDriver;
  s.host = eff.DatabaseHost;
  s.user = eff.DatabaseUser;
  s.password = eff.DatabasePassword;
  s.database = eff.DatabaseName;
  s.max_open = cfg.database.pooling.max_open;
  s.max_idle = cfg.database.pooling.max_idle;
  s.max_idle_time = cfg.database.pooling.max_idle_time;
  s.max_lifetime = cfg.database.pooling.max_lifetime;
  s.admin_password_dir = cfg.base_dir;
  return s;
}

std::string buildMysqlDSN(const DbSettings& s, bool multiStatement, bool masked) {
  // With masked set the password shows as "****", which is how prepareDB logs it.
  std::string dsn = fmt::format("{}:{}@tcp({})/{}?parseTime=true&loc=UTC", s.user,
                                masked ? std::string("****") : s.password, s.host, s.database);
  if (multiStatement) dsn += "&multiStatements=true";
  return dsn;
}

// Sorts a failed version read for prepareDB: 1 leads to the install script, 2 to the conversion
// script, and 0 ends preparation.
int classifyGetError(const Error& e) {
  switch (e.mysql_errno()) {
    case 1146:
      return 1;
    case 1054:
      return 2;
    default:
      return 0;
  }
}

std::vector<std::string> PendingMigrations(const DbScripts& scripts, const std::string& version) {
  std::vector<std::string> keep;
  for (const auto& [name, text] : scripts.migrations) {
    std::string base = BaseName(name);
    // A script is pending when its base name has a ten-digit run and sorts after the current
    // version as a string. With version "0000000001", "0000000002.sql" is pending and
    // "0000000001.sql" is not.
    if (HasTenDigitRun(base) && base > version) keep.push_back(name);
  }
  // Sorting by the full file name applies the scripts in ascending name order.
  std::sort(keep.begin(), keep.end());
  return keep;
}

PrepareOutcome prepareDB(const DbSettings& s, const DbScripts& scripts) {
  auto ctx = Context::Background();
  log::Debug("dsn={}", buildMysqlDSN(s, true, true));
  auto conn = mysql::Conn::Connect(OptionsOf(s, true));
  if (!conn) return {"", conn.error()};
  mysql::Conn& c = **conn;

  std::string version;
  auto got = databaseVersionNumber(ctx, c);
  if (got) {
    version = *got;
  } else {
    int kind = classifyGetError(got.error());
    // Any other failure, connection errors included, ends preparation with no version.
    if (kind == 0) {
      log::Err("*** cannot get version number: {} ({})", got.error(), "hx::Error");
      return {"", got.error()};
    }
    std::string collation;
    if (kind == 1) {
      auto script = databaseInstallScript(s, scripts);
      if (!script) return {"", script.error()};
      auto pick = PickCollation(ctx, c);
      if (!pick) return {"", pick.error()};
      collation = *pick;
      log::Info("installing the database schema (collation {})", collation);
      // The install script's collation is rewritten to the server's choice before the script runs.
      if (auto r = c.ExecScript(ctx, WithCollation(*script, collation)); !r)
        return {"", Error::Wrap("Failure of install script", r.error())};
    } else {
      auto script = databaseConvertScript(s, scripts);
      if (!script) return {"", script.error()};
      log::Info("converting a database of the earlier product");
      if (auto r = c.ExecScript(ctx, *script); !r)
        return {"", Error::Wrap("Failure of conversion script", r.error())};
    }
    // Read again because the install or conversion script has just set the version in globals.
    auto again = databaseVersionNumber(ctx, c);
    if (!again) return {"", again.error()};
    version = *again;
  }

  auto pending = databaseMigrationScripts(s, scripts, version);
  // From here on every failure carries the version reached so far.
  if (!pending) return {version, pending.error()};
  log::Info("{} migration script(s) to be applied", pending->size());
  std::string collation;
  // The collation is looked up only when some script will run.
  if (!pending->empty()) {
    auto pick = PickCollation(ctx, c);
    if (!pick) return {version, pick.error()};
    collation = *pick;
  }
  for (const std::string& name : *pending) {
    log::Info("applying migration script: {}", name);
    const std::string* text = nullptr;
    // If two scripts share a name, the last match wins.
    for (const auto& [n, t] : scripts.migrations)
      if (n == name) text = &t;
    if (!text) return {version, Error::Wrap(fmt::format("Unable to read migration script {}", name), Error("not found"))};
    if (auto r = c.ExecScript(ctx, WithCollation(*text, collation)); !r)
      return {version, Error::Wrap(fmt::format("Unable to apply migration script {}", name), r.error())};
    std::string base = BaseName(name);
    // The version is recorded after each script, so a failure leaves the database at the last
    // applied script's version and a restart resumes after it.
    if (auto r = setDatabaseVersionNumber(ctx, c, base); !r) return {version, r.error()};
    version = base;
  }
  // Runs on every start, including when no script ran.
  if (auto r = SetInitialAdminPassword(ctx, c, s); !r) return {version, r.error()};
  return {version, std::nullopt};
}

Result<DbSetup> SetupDb(const DbSettings& s) { return SetupDb(s, BuiltinDbScripts()); }

Result<DbSetup> SetupDb(const DbSettings& s, const DbScripts& scripts) {
  auto prepared = prepareDB(s, scripts);
  // A preparation error ends set-up before any pool is opened.
  if (prepared.error) return std::unexpected(*prepared.error);

  mysql::PoolOptions limits;
  limits.max_open = s.max_open;
  limits.max_idle = s.max_idle;
  limits.max_idle_time = std::chrono::seconds(s.max_idle_time);
  limits.max_lifetime = std::chrono::seconds(s.max_lifetime);
  auto pool = mysql::Pool::Open(OptionsOf(s, false), limits);
  if (!pool) return std::unexpected(pool.error());
  // Published before the globals are read below.
  SetHxdb(*pool);

  auto globals = HxGlobals(Context::Background());
  if (!globals) return std::unexpected(globals.error());
  std::string version = prepared.version;
  // A mismatch is only warned about; the globals record's version wins.
  if ((*globals)->Version != prepared.version) {
    log::Warn("!! database version {} does not match prepared version {}", (*globals)->Version,
              prepared.version);
    version = (*globals)->Version;
  }

  // The record caches and the background workers of the storage layer
  // start here; each worker's stop function joins `stops`.
  std::vector<std::function<void()>> stops;

  log::Info("SetupDb(): database version {}", version);
  std::shared_ptr<mysql::Pool> p = *pool;
  // Stop functions run in reverse start order before the pool closes, so workers can finish their
  // writes on an open pool. Capturing p keeps the pool alive until the closer runs.
  DbCloser closer = [stops = std::move(stops), p]() mutable {
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
    stops.clear();
    p->Close();
  };
  return DbSetup{version, std::move(closer)};
}

mysql::Pool& hxdb() {
  // The acquire pairs with SetHxdb's release store, so a reader that sees the pointer also sees
  // the fully built pool.
  mysql::Pool* p = g_hxdb.load(std::memory_order_acquire);
  if (!p) log::Panic("database used before SetupDb");
  return *p;
}

std::shared_ptr<mysql::Pool> hxdbShared() {
  std::lock_guard lk(g_hxdb_mu);
  // Returns the most recently published pool, or null before any SetHxdb.
  return g_hxdb_all.empty() ? nullptr : g_hxdb_all.back();
}

void SetHxdb(std::shared_ptr<mysql::Pool> pool) {
  {
    std::lock_guard lk(g_hxdb_mu);
    g_hxdb.store(pool.get(), std::memory_order_release);
    // The raw pointer is stored before the shared_ptr moves into g_hxdb_all, which then keeps it
    // alive. Earlier pools are never removed.
    g_hxdb_all.push_back(std::move(pool));
  }
  ForgetGlobals();
}

mysql::Tx transaction(const Context& ctx) {
  auto tx = hxdb().Begin(ctx);
  // A failure to begin panics instead of returning an error, so callers get a Tx directly.
  if (!tx) log::Panic("cannot begin a database transaction: {}", tx.error());
  return std::move(*tx);
}

}  // namespace hx
