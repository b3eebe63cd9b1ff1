/*
 * Builds, stores, queues and lists audit records, and maps event codes to their texts. Producers
 * call Audit or QueueAudit, which hand a record to the one Writer published in g_writer. Its
 * thread pops records in queue order and stores each through the injected store function or
 * AuditRecord::Store. StartAuditWriter must run first, or records are dropped with a log line. Its
 * stop function unpublishes the writer, closes the queue and joins once the queue is drained.
 * Event texts load once, on first use, from the built-in YAML document.
 */
#include "database/audit.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/chrono.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "database/base.h"
#include "logging.h"
#include "platform/builtin.h"

namespace hx {

// Walks lead bytes, counting characters, and returns the prefix once `max` characters have been
// passed, so a character is never split. Example: "a", a 4-byte emoji and "z" with max 2: i goes
// 0, 1, 5 while chars reaches 2, and at i=5 the first 5 bytes are returned. With max 0, any
// non-empty input gives "".
std::string CutToChars(std::string_view s, std::size_t max) {
  std::size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == max) return std::string(s.substr(0, i));
    auto c = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. Any other byte, such as a stray continuation byte, counts as a one-byte character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++chars;
  }
  return std::string(s);
}

namespace {

// Keeps an absent column absent, so it is stored as NULL, and cuts a present one. Store cuts
// again, so records not built by NewAuditRecord also fit their columns.
std::optional<std::string> Cut(const std::optional<std::string>& s, std::size_t max) {
  if (!s) return std::nullopt;
  return CutToChars(*s, max);
}

}  // namespace

AuditRecord NewAuditRecord(int event, std::int32_t uid, std::int32_t commid, std::string_view ip,
                           std::initializer_list<std::string> data) {
  AuditRecord r;
  r.Event = event;
  r.Uid = uid;
  r.CommId = commid;
  // An empty address leaves IP absent, so it is stored as NULL and never as "".
  if (!ip.empty()) r.IP = CutToChars(ip, kAuditIPMax);
  // Texts fill Data1 to Data4 in order. Texts past the fourth are ignored, and unused slots stay
  // absent.
  std::optional<std::string>* slots[] = {&r.Data1, &r.Data2, &r.Data3, &r.Data4};
  std::size_t i = 0;
  for (const auto& d : data) {
    if (i == 4) break;
    *slots[i++] = CutToChars(d, kAuditDataMax);
  }
  return r;
}

std::string AuditRecord::Describe() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("<nil>"); };
  // Doubled braces are literal braces in fmt. OnDate is floored to whole seconds, and absent
  // fields print as <nil>.
  return fmt::format("{{Record:{} OnDate:{} Event:{} Uid:{} CommId:{} IP:{} Data1:{} Data2:{} Data3:{} Data4:{}}}",
                     Record, fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(OnDate)),
                     Event, Uid, CommId, opt(IP), opt(Data1), opt(Data2), opt(Data3), opt(Data4));
}

Result<void> AuditRecord::Store(const Context& ctx) {
  // A positive Record means an earlier Store succeeded; refusing here keeps one record from being
  // inserted twice.
  if (Record > 0) return Fail("audit record {} already stored", Record);
  // Floored to seconds so that the value kept in OnDate matches what the column holds.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto r = hxdb().Exec(ctx,
                     "INSERT INTO audit (on_date, event, uid, commid, ip, data1, data2, data3, data4) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     mysql::Time(now), Event, Uid, CommId, Cut(IP, kAuditIPMax), Cut(Data1, kAuditDataMax),
                     Cut(Data2, kAuditDataMax), Cut(Data3, kAuditDataMax), Cut(Data4, kAuditDataMax));
  if (!r) return std::unexpected(r.error());
  // The id and date are set only after a successful insert, so a failed Store leaves the record
  // unstored and it may be tried again.
  Record = static_cast<std::int64_t>(r->last_insert_id);
  OnDate = mysql::Time(now);
  return {};
}

// --- the writer ----------------------------------------------------------

namespace {

// A bounded FIFO shared by the producers and the single writer thread. mu guards queue and closed;
// not_empty wakes the writer and not_full wakes producers waiting for room. Being held by
// shared_ptr, it stays alive for the thread, the stop function and any producer that copied it
// from g_writer.
struct Writer {
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<AuditRecord> queue;
  std::size_t capacity = 16;
  bool closed = false;
  std::function<Result<void>(AuditRecord&)> store;
  std::thread thread;

  void Run() {
    Context ctx = Context::Background();
    while (true) {
      AuditRecord rec;
      {
        std::unique_lock lock(mu);
        // Wakes on work or on close. After close it keeps popping until the queue is empty, which
        // is how stop drains every queued record.
        not_empty.wait(lock, [&] { return !queue.empty() || closed; });
        if (queue.empty()) return;  // closed and drained
        rec = std::move(queue.front());
        queue.pop_front();
      }
      // Notified outside the lock and before the slow store, so a waiting producer can refill the
      // freed slot at once.
      not_full.notify_one();
      auto r = store ? store(rec) : rec.Store(ctx);
      // A failed store is logged and the loop goes on; the record is not retried.
      if (!r) log::Err("dropped audit record ({}) on the floor: {}", rec.Describe(), r.error());
    }
  }
};

// Guards only the published pointer. Producers copy the shared_ptr under it and then work on the
// copy, so stop can run alongside them.
std::mutex g_writer_mu;
std::shared_ptr<Writer> g_writer;

}  // namespace

void QueueAudit(AuditRecord rec) {
  std::shared_ptr<Writer> w;
  {
    std::lock_guard lock(g_writer_mu);
    w = g_writer;
  }
  if (!w) {
    log::Err("audit writer not running: dropped audit record ({})", rec.Describe());
    return;
  }
  {
    std::unique_lock lock(w->mu);
    // Blocks while the queue is full. Close also ends the wait, so no producer hangs after stop.
    w->not_full.wait(lock, [&] { return w->queue.size() < w->capacity || w->closed; });
    if (w->closed) {
      lock.unlock();
      log::Err("audit queue closed: dropped audit record ({})", rec.Describe());
      return;
    }
    w->queue.push_back(std::move(rec));
  }
  // Notified after the lock is released, so the writer does not wake into a held mutex.
  w->not_empty.notify_one();
}

void Audit(int event, std::int32_t uid, std::int32_t commid, std::string_view ip,
           std::initializer_list<std::string> data) {
  QueueAudit(NewAuditRecord(event, uid, commid, ip, data));
}

std::function<void()> StartAuditWriter(int capacity, std::function<Result<void>(AuditRecord&)> store) {
  auto w = std::make_shared<Writer>();
  // A capacity of zero or less falls back to 16.
  w->capacity = capacity > 0 ? static_cast<std::size_t>(capacity) : 16;
  w->store = std::move(store);
  // The thread captures the shared_ptr, so the Writer outlives the reset of g_writer.
  w->thread = std::thread([w] { w->Run(); });
  {
    std::lock_guard lock(g_writer_mu);
    // A later start replaces the published writer; the earlier one runs until its own stop is
    // called.
    g_writer = w;
  }
  return [w] {
    {
      std::lock_guard lock(g_writer_mu);
      // Unpublishes only if this writer is still current, so stopping an old writer never hides a
      // newer one. After the reset, new QueueAudit calls log and drop the record instead of
      // waiting.
      if (g_writer == w) g_writer.reset();
    }
    {
      std::lock_guard lock(w->mu);
      w->closed = true;
    }
    w->not_empty.notify_all();
    w->not_full.notify_all();
    // The join returns after Run has stored everything queued before the close. A second call
    // finds the thread not joinable and returns.
    if (w->thread.joinable()) w->thread.join();
  };
}

std::function<void()> SetupAuditWriter() {
  return StartAuditWriter(GlobalConfig().tuning.queues.audit_writes);
}

// --- listing ---------------------------------------------------------------

namespace {

AuditRecord FromRow(const mysql::Row& row) {
  AuditRecord r;
  r.Record = row.Get<std::int64_t>("record");
  r.OnDate = row.Get<mysql::Time>("on_date");
  r.Event = row.Get<std::int32_t>("event");
  r.Uid = row.Get<std::int32_t>("uid");
  r.CommId = row.Get<std::int32_t>("commid");
  r.IP = row.Get<std::optional<std::string>>("ip");
  r.Data1 = row.Get<std::optional<std::string>>("data1");
  r.Data2 = row.Get<std::optional<std::string>>("data2");
  r.Data3 = row.Get<std::optional<std::string>>("data3");
  r.Data4 = row.Get<std::optional<std::string>>("data4");
  return r;
}

}  // namespace

Result<AuditPage> HxListAuditRecords(const Context& ctx, std::optional<std::int32_t> commid, int offset,
                                     int max) {
  AuditPage page;
  // Count and page are separate queries, so total can differ from the page if rows are added
  // between the two.
  auto count = commid ? hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM audit WHERE commid = ?", *commid)
                      : hxdb().QueryRow(ctx, "SELECT COUNT(*) FROM audit");
  if (!count) return std::unexpected(count.error());
  page.total = count->Get<std::int64_t>(0);

  std::string sql = "SELECT * FROM audit";
  if (commid) sql += " WHERE commid = ?";
  // record DESC breaks ties within one second, so records stored in the same second come out
  // newest id first.
  sql += " ORDER BY on_date DESC, record DESC LIMIT ?";
  // OFFSET is added only when positive. Arguments are pushed in placeholder order: commid, then
  // the limit, then the offset.
  if (offset > 0) sql += " OFFSET ?";
  std::vector<mysql::Arg> args;
  if (commid) args.emplace_back(*commid);
  args.emplace_back(max);
  if (offset > 0) args.emplace_back(offset);
  auto rows = hxdb().QueryArgs(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) page.records.push_back(FromRow(row));
  return page;
}

// --- event texts -------------------------------------------------------------

namespace {

std::once_flag g_texts_once;
std::unordered_map<int, std::string> g_texts;
std::optional<Error> g_texts_error;

// Runs once through call_once. On a parse failure the map is emptied and the error is kept, so
// every later SetupAuditTexts reports the same error.
void LoadTexts() {
  auto doc = builtin::Find("database/audit.yaml");
  if (!doc) {
    g_texts_error = Error("built-in database/audit.yaml is missing");
    return;
  }
  try {
    YAML::Node root = YAML::Load(std::string(*doc));
    // Each auditReference entry maps its code to its text; a later entry with the same code
    // overwrites the earlier one.
    for (const auto& e : root["auditReference"]) g_texts[e["code"].as<int>()] = e["text"].as<std::string>();
  } catch (const YAML::Exception& e) {
    g_texts.clear();
    g_texts_error = Error(fmt::format("audit texts: {}", e.what()));
  }
}

}  // namespace

Result<void> SetupAuditTexts() {
  std::call_once(g_texts_once, LoadTexts);
  if (g_texts_error) return Fail(*g_texts_error);
  return {};
}

std::string HxAuditText(int code) {
  // A load failure panics here rather than returning an error; calling SetupAuditTexts at start-up
  // surfaces it earlier.
  if (auto r = SetupAuditTexts(); !r) log::Panic("{}", r.error());
  auto it = g_texts.find(code);
  // An unknown code yields a placeholder instead of failing, e.g. 999 gives "[audit code:999]".
  if (it == g_texts.end()) return fmt::format("[audit code:{}]", code);
  return it->second;
}

}  // namespace hx
