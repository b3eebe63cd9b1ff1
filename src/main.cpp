// Entry point: brings the subsystems up in order, serves until an interrupt
// or termination signal, then takes them down in the reverse order.
#include <chrono>
#include <thread>

#include "config/config.h"
#include "email/message.h"
#include "logging.h"
#include "startup.h"
#include "util/choices.h"
#include "util/strings.h"
#include "util/worker_pool.h"

int main(int argc, char** argv) {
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

  // Later subsystems slot in here, each adding its closing function:
  // database (version text for the audit record) before the mail sender,
  // dictionaries and the web layer after it.
  closers.Add("mail sender", email::SetupMailSender());

  auto [root, stop_signals] = WatchSignals();
  Context main_ctx = root.WithValue("label", "main");
  const auto& cfg = GlobalConfig();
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
