// The storage layer's connection to MySQL: bringing the database to the
// schema version this build expects at start-up (install on an empty
// database, convert one of the earlier product, then apply the built-in
// migrations), the shared connection pool `hxdb` that every data unit uses,
// and the transaction helper.
//
// SetupDb runs once on the start-up thread before anything else touches the
// database. After that hxdb() and transaction() are safe from every thread;
// a transaction belongs to the thread that began it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mysql/client.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

// Effective database settings; start-up fills them from the configuration.
struct DbSettings {
  std::string driver = "mysql";
  std::string host = "127.0.0.1:3306";  // host name or host:port
  std::string user;
  std::string password;
  std::string database;
  // Pool limits; 0 or less turns the idle-time and lifetime limits off.
  int max_open = 100;
  int max_idle = 10;
  int max_idle_time = -1;  // seconds
  int max_lifetime = -1;   // seconds
  // Password for the Administrator of a fresh installation, set on any
  // start that finds the Administrator without one. When empty the
  // environment variable HEXMOOR_ADMIN_PASSWORD is used; without that a
  // random password is generated and written to an owner-only file in
  // `admin_password_dir` (the working directory when empty).
  std::string admin_password;
  std::filesystem::path admin_password_dir;
};

// Name of the file a generated Administrator password is written to.
inline constexpr const char* kAdminPasswordFile = "hexmoor-admin-password.txt";

// The scripts preparation runs. The built-in set comes from the program's
// files database/sql/install.sql, database/sql/convert.sql and
// database/sql/mysql-migrate/*; tests substitute their own.
struct DbScripts {
  std::string install;
  std::string convert;
  // Migration directory entries as (file name, content), in any order.
  std::vector<std::pair<std::string, std::string>> migrations;
};
DbScripts BuiltinDbScripts();

// The settings from the effective configuration (command line and
// environment over the file); a generated Administrator password goes next
// to the configuration file.
DbSettings DbSettingsFromConfig();

// "user:password@tcp(host)/database?parseTime=true&loc=UTC", with
// "&multiStatements=true" for the preparation connection. `masked` writes
// the password as "****" (for the log).
std::string buildMysqlDSN(const DbSettings& s, bool multiStatement, bool masked = false);

// 1 for "table does not exist" (1146), 2 for "unknown column" (1054), 0 else.
int classifyGetError(const Error& e);

// The migrations of `scripts` that lead beyond `version`, in the order to
// apply them (file names).
std::vector<std::string> PendingMigrations(const DbScripts& scripts, const std::string& version);

// The version reached and, when preparation failed, why. A failed
// migration leaves the version of the last one that succeeded.
struct PrepareOutcome {
  std::string version;
  std::optional<Error> error;
};
PrepareOutcome prepareDB(const DbSettings& s, const DbScripts& scripts);

using DbCloser = std::function<void()>;
struct DbSetup {
  std::string version;
  DbCloser closer;  // stops the storage layer's workers, then closes the pool
};
Result<DbSetup> SetupDb(const DbSettings& s);
Result<DbSetup> SetupDb(const DbSettings& s, const DbScripts& scripts);

// The shared pool. hxdb() panics when SetupDb has not run.
mysql::Pool& hxdb();
std::shared_ptr<mysql::Pool> hxdbShared();
// Publishes `pool` as the shared pool and forgets everything the storage
// layer cached from the previous one (start-up and tests only).
void SetHxdb(std::shared_ptr<mysql::Pool> pool);

// Begins a transaction on the shared pool. The usual shape:
//   auto tx = transaction(ctx);            // rolls back when it goes away
//   if (auto r = tx.Exec(ctx, ...); !r) return Fail(r.error());
//   return tx.Commit();
// A transaction that cannot begin is a fault of the current request: it
// panics (the page layer turns that into an error page).
mysql::Tx transaction(const Context& ctx);

}  // namespace hx
