// Entry point: brings the subsystems up in order, serves until an interrupt
// or termination signal, then takes them down in the reverse order.
#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts_backend.h"
#include "config/config.h"
#include "config/ip_extractor.h"
#include "database/audit.h"
#include "database/base.h"
#include "database/caches.h"
#include "database/conference.h"
#include "database/services.h"
#include "database/user.h"
#include "email/message.h"
#include "htmlcheck/dictionary.h"
#include "logging.h"
#include "platform/http/server.h"
#include "routes.h"
#include "startup.h"
#include "ui/ui.h"
#include "util/choices.h"
#include "util/strings.h"
#include "util/worker_pool.h"

namespace {

// The conference service's part in deleting a community.
class ConferenceServiceHooks : public hx::ServiceVTable {
 public:
  hx::Result<void> OnDeleteCommunity(const hx::Context& ctx, hx::mysql::Tx& tx, std::int32_t commid,
                                     hx::WorkerPool* pool) override {
    return hx::HxConferenceOnDeleteCommunity(ctx, tx, commid, pool);
  }
};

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
  // Record caches, the audit writer and the ban sweeper; closed before the
  // pool so that every queued audit record is still written.
  auto storage = SetupStorageLayer();
  if (!storage) log::Panic("Database open failure: {}", storage.error());
  closers.Add("storage", *storage);
  if (auto r = SetupConferenceCachesFromConfig(); !r) log::Panic("Database open failure: {}", r.error());
  SetServiceHooks("Conference", std::make_shared<ConferenceServiceHooks>());

  closers.Add("mail sender", email::SetupMailSender([](std::int32_t uid) -> Result<std::string> {
    auto u = HxGetUser(Context::Background(), uid);
    if (!u) return std::unexpected(u.error());
    return (*u)->Username();
  }));
  htmlcheck::SetupDicts(cfg.ExPath(cfg.posting.external_dictionary));
  InstallStorageAccounts();
  auto web = ui::SetupUILayer();
  if (!web) log::Panic("web layer: {}", web.error());
  closers.Add("web layer", *web);

  auto [root, stop_signals] = WatchSignals();
  Context main_ctx = root.WithValue(std::string(kContextValKey), "main");
  // The signal ends main_ctx only. Requests in their grace period and the
  // pool's queued tasks still need live contexts: the server cancels its
  // requests itself once the grace period is over, and the pool is cancelled
  // by its own shutdown after it drained.
  Context serving_ctx = Context::Background().WithValue(std::string(kContextValKey), "main");
  auto pool = HxNewPool(Context::Background(), cfg.tuning.worker_tasks,
                        static_cast<std::size_t>(cfg.tuning.queues.worker_tasks));
  SetHxpool(pool.get());

  auto routes = setupRoutes();
  if (!routes) log::Panic("route table: {}", routes.error());
  http::ServerOptions opts;
  opts.listen = eff.Listen;
  opts.read_timeout = std::chrono::seconds(cfg.tuning.timeouts.http_read);
  opts.write_timeout = std::chrono::seconds(cfg.tuning.timeouts.http_write);
  opts.idle_timeout = std::chrono::seconds(cfg.tuning.timeouts.http_idle);
  opts.header_timeout = std::chrono::seconds(READ_HEADER_TIMEOUT);
  opts.grace = std::chrono::seconds(GRACEFUL_SHUTDOWN_TIMEOUT);
  opts.body_limit = http::BodyLimitForUploads(static_cast<std::uint64_t>(eff.UploadMaxSize));
  opts.form_limits.max_file_bytes = static_cast<std::uint64_t>(eff.UploadMaxSize);
  auto extractor = HxGetConfiguredIPExtractor();
  if (!extractor) log::Panic("{}", extractor.error());
  opts.ip_extractor = *extractor;
  opts.base = serving_ctx;
  http::Server server(opts, routes->router->Root());

  const std::string my_address = my_ip->empty() ? std::string() : *my_ip;
  Audit(audit::kServerStartup, 0, 0, my_address, {fmt::format("version={}", kVersion), fmt::format("database={}", db_version)});

  if (auto r = server.Start(); !r) log::Fatal("shutting down the server: {}", r.error());
  log::Info("listening on {}", opts.listen);
  log::Info("Hexmoor {} startup sequence completed in {}", kVersion,
            FormatDuration(std::chrono::steady_clock::now() - started));

  main_ctx.Wait();

  log::Info("Hexmoor shut down");
  Audit(audit::kServerShutdown, 0, 0, my_address);
  stop_signals();
  // Stop taking requests and let running ones finish, then let the pool run
  // what they queued, before anything they use is closed. Requests still
  // running after the grace period are cancelled; the rest of the shutdown
  // goes on so that no queued audit record or mail is lost.
  if (auto r = server.Shutdown(); !r) log::Err("error in shutting down the server: {}", r.error());
  if (!pool->Drain(std::chrono::seconds(GRACEFUL_SHUTDOWN_TIMEOUT)))
    log::Warn("background tasks did not finish within the grace period");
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
