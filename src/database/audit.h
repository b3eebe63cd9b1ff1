// The audit log: security-relevant and administrative events stored in the
// audit table. Producers fill an AuditRecord and queue it (QueueAudit); one
// background writer stores the records in queue order. A producer waits only
// for room in the bounded queue, never for the database. The event texts come
// from the built-in document database/audit.yaml.
//
// Thread-safe: any thread may queue; the writer is started and stopped by
// the storage layer's set-up and closer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/types.h"
#include "util/context.h"
#include "util/error.h"

namespace hx {

// Event codes (stored data: never renumber).
namespace audit {
inline constexpr int kPublishMessage = 1;
inline constexpr int kServerStartup = 2;
inline constexpr int kServerShutdown = 3;
inline constexpr int kLoginOK = 101;
inline constexpr int kLoginFailure = 102;
inline constexpr int kAccountCreated = 103;
inline constexpr int kVerifyEmailOK = 104;
inline constexpr int kVerifyEmailFailure = 105;
inline constexpr int kSetUserContactInfo = 106;
inline constexpr int kResendEmailConfirmation = 107;
inline constexpr int kPasswordChange = 108;
inline constexpr int kAdminSetUserContactInfo = 109;
inline constexpr int kAdminChangeUserPassword = 110;
inline constexpr int kAdminChangeUserAccount = 111;
inline constexpr int kAdminSetAccountSecurity = 112;
inline constexpr int kAdminLockUnlockAccount = 113;
inline constexpr int kAdminSetUserName = 114;
inline constexpr int kCreateNewCommunity = 201;
inline constexpr int kSetCommunityMembership = 202;
inline constexpr int kSetCommunityContactInfo = 203;
inline constexpr int kSetCommunityServices = 204;
inline constexpr int kSetCommunityName = 205;
inline constexpr int kSetCommunityAlias = 206;
inline constexpr int kSetCommunityCategory = 207;
inline constexpr int kSetCommunityHiding = 208;
inline constexpr int kSetCommunityMembersOnly = 209;
inline constexpr int kSetCommunityJoinKey = 210;
inline constexpr int kSetCommunitySecurityLevels = 211;
inline constexpr int kDeleteCommunity = 212;
inline constexpr int kCreateNewConference = 301;
inline constexpr int kSetConferenceSecurityLevels = 302;
inline constexpr int kSetConferenceName = 303;
inline constexpr int kChangeConferenceAliases = 304;
inline constexpr int kChangeConferenceMembership = 305;
inline constexpr int kCreateNewTopic = 306;
inline constexpr int kDeleteTopic = 307;
inline constexpr int kSetTopicFrozen = 308;
inline constexpr int kSetTopicArchive = 309;
inline constexpr int kPostMessage = 310;
inline constexpr int kHideMessage = 311;
inline constexpr int kScribbleMessage = 312;
inline constexpr int kNukeMessage = 313;
inline constexpr int kUploadMessageAttachment = 314;
inline constexpr int kDeleteConference = 315;
inline constexpr int kMoveMessage = 316;
inline constexpr int kSetTopicSticky = 317;
inline constexpr int kPruneMessageAttachment = 318;
}  // namespace audit

// Longest data text and address the table stores (characters).
inline constexpr std::size_t kAuditDataMax = 128;
inline constexpr std::size_t kAuditIPMax = 48;

struct AuditRecord {
  std::int64_t Record = 0;  // assigned when stored
  mysql::Time OnDate{};
  std::int32_t Event = 0;
  std::int32_t Uid = 0;
  std::int32_t CommId = 0;
  std::optional<std::string> IP;  // absent when the address is empty
  std::optional<std::string> Data1, Data2, Data3, Data4;

  // Stores the record now (the writer's job; producers use QueueAudit).
  // Over-long texts are cut at a character boundary to fit their columns.
  Result<void> Store(const Context& ctx);
  // "{Record:0 OnDate:... Event:101 ...}" for log lines.
  std::string Describe() const;
};

// A filled record: the address is left absent when empty, data texts in order.
AuditRecord NewAuditRecord(int event, std::int32_t uid, std::int32_t commid, std::string_view ip,
                           std::initializer_list<std::string> data = {});

// Puts the record on the writer's queue, waiting only while the queue is
// full. Without a running writer the record is dropped with an error line.
void QueueAudit(AuditRecord rec);
// Shorthand for QueueAudit(NewAuditRecord(...)).
void Audit(int event, std::int32_t uid, std::int32_t commid, std::string_view ip,
           std::initializer_list<std::string> data = {});

// Starts the writer with a queue of `capacity` records; `store` writes one
// record (AuditRecord::Store by default; tests inject failures). Returns the
// stop function: it closes the queue and returns once every record still
// queued has been written.
std::function<void()> StartAuditWriter(int capacity,
                                       std::function<Result<void>(AuditRecord&)> store = nullptr);
// The writer with the configured queue size.
std::function<void()> SetupAuditWriter();

struct AuditPage {
  std::vector<AuditRecord> records;
  std::int64_t total = 0;
};
// A page of records, newest first, for the whole system or one community.
Result<AuditPage> HxListAuditRecords(const Context& ctx, std::optional<std::int32_t> commid,
                                     int offset, int max);

// The event's text, or "[audit code:N]".
std::string HxAuditText(int code);
// Loads the event texts; a document that does not parse is an error that
// must stop start-up.
Result<void> SetupAuditTexts();

// Cuts `s` to at most `max` UTF-8 characters without splitting one.
std::string CutToChars(std::string_view s, std::size_t max);

}  // namespace hx
