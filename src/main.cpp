// Entry point: brings the subsystems up in order, serves until an interrupt
// or termination signal, then takes them down in the reverse order.
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "database/base.h"
#include "email/message.h"
#include "logging.h"
#include "startup.h"
#include "ui/ui.h"
#include "util/choices.h"
#include "util/strings.h"
#include "util/worker_pool.h"

namespace {

int Run(int argc, char** argv) {
  using namespace hx;
  const auto started = std::chrono::steady_clock::now();
  SetSystemStartTime(std::chrono::system_clock::now());
  // Before any thread exists, so that every thread inherits the mask and
  // only the watcher receives the signals.
  BlockShutdownSignals();

  auto my_ip = myIPAddress();
  if (!my_ip) log::Panic("{}", my_ip.error());

  SetupConfig(argc, argv);
  Closers closers;
  closers.Add("logging", log::SetupLogging());
  StartChoiceListBuilders();

  const auto& cfg = GlobalConfig();
  const auto& eff = GlobalComputedConfig();
  DbSettings db;
  db.driver = eff.DatabaseDriver;
  db.host = eff.DatabaseHost;
  db.user = eff.DatabaseUser;
  db.password = eff.DatabasePassword;
  db.database = eff.DatabaseName;
  db.max_open = cfg.database.pooling.max_open;
  db.max_idle = cfg.database.pooling.max_idle;
  db.max_idle_time = cfg.database.pooling.max_idle_time;
  db.max_lifetime = cfg.database.pooling.max_lifetime;
  // A generated Administrator password is kept next to the configuration.
  db.admin_password_dir = cfg.base_dir.empty() ? std::filesystem::current_path()
                                                : std::filesystem::path(cfg.base_dir);
  auto database = SetupDb(db);
  if (!database) log::Panic("Database open failure: {}", database.error());
  closers.Add("database", database->closer);
  const std::string db_version = database->version;
  log::Info("database schema version {}", db_version);

  closers.Add("mail sender", email::SetupMailSender());
  // The dictionaries slot in here.
  auto web = ui::SetupUILayer();
  if (!web) log::Panic("web layer: {}", web.error());
  closers.Add("web layer", *web);

  auto [root, stop_signals] = WatchSignals();
  Context main_ctx = root.WithValue("label", "main");
  auto pool = HxNewPool(main_ctx, cfg.tuning.worker_tasks,
                        static_cast<std::size_t>(cfg.tuning.queues.worker_tasks));
  SetHxpool(pool.get());

  // The HTTP server starts here.

  log::Info("Hexmoor {} startup sequence completed in {}", kVersion,
            FormatDuration(std::chrono::steady_clock::now() - started));

  main_ctx.Wait();

  log::Info("Hexmoor shut down");
  stop_signals();
  // Stop taking requests and let running ones and the background tasks
  // finish before anything they use is closed.
  pool->WaitIdle(std::chrono::seconds(GRACEFUL_SHUTDOWN_TIMEOUT));
  pool->Shutdown();
  SetHxpool(nullptr);
  closers.CloseAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const hx::log::PanicError& e) {
    // A start-up fault: the line is already in the log.
    return 2;
  }
}
