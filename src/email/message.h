// Outgoing mail. A Message is built by the caller (HxNewEmailMessage), handed
// to the single background sender with Send(), formatted (template or text,
// fixed headers, disclaimer headers, signature) and transmitted by SMTP to
// the configured relay. Delivery is fire-and-forget: failures are logged.
// A Message is owned by one party at a time (maker, sender, recycler, pool).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "email/smtp.h"
#include "platform/template/value.h"
#include "util/error.h"

namespace hx::email {

class Message {
 public:
  void AddBCC(const std::string& address, const std::string& name);
  void AddCC(const std::string& address, const std::string& name);
  void AddHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
  void AddTo(const std::string& address, const std::string& name);
  void AddVariable(const std::string& name, tmpl::Value value) { vars_.Set(name, std::move(value)); }
  const std::string& GetSubject() const { return subject_; }
  void SetFrom(const std::string& address, const std::string& name);
  void SetSubject(const std::string& text) { subject_ = text; }
  void SetTemplate(const std::string& name) { template_ = name; }
  void SetText(const std::string& text) { text_ = text; }

  std::int32_t uid() const { return uid_; }
  const std::string& ip() const { return ip_; }
  const std::vector<std::string>& Recipients() const { return to_addrs_; }
  const std::string& FromAddr() const { return from_addr_; }

  // Empties every field but the sender's uid and address, keeping capacity.
  void Clear();

  // The record's fields, read by the formatter; callers use the setters.

  std::string from_, from_addr_;
  std::vector<std::string> to_, cc_, bcc_, to_addrs_;
  std::string subject_, text_;
  std::map<std::string, std::string> headers_;
  std::string template_;
  tmpl::Map vars_;
  std::int32_t uid_ = 0;
  std::string ip_;
};

// A cleared message from the pool with the sender set to the configured
// From address and name.
std::unique_ptr<Message> HxNewEmailMessage(std::int32_t uid, const std::string& ip);

// Queues the message for sending; blocks while the send queue is full.
// After the sender has shut down the message is dropped with a log line.
void Send(std::unique_ptr<Message> msg);

// What the sender needs; SetupMailSender fills it from the configuration.
struct SenderSettings {
  SmtpSettings smtp;
  std::string from_addr, from_name;
  std::string signature, disclaimer;
  std::string template_dir;  // external mail templates ("" for none)
  bool debug = false;        // reload templates on each use
  std::size_t send_queue = 16, recycle_queue = 16;
  std::string host_name;     // this machine's name for headers
  // The name of the user a message is sent for; an error fails the message.
  std::function<Result<std::string>(std::int32_t uid)> user_name;
};

// Formats a message into its RFC 5322 bytes (exposed for tests).
Result<std::string> FormatMessage(Message& msg, const SenderSettings& settings);

// Starts the sender and recycler threads; the returned function drains the
// send queue, then stops both threads.
Result<std::function<void()>> StartMailSender(SenderSettings settings);
// From the process configuration (stops the process on a bad auth type).
// `user_name` finds the name of the user a message is sent for.
std::function<void()> SetupMailSender(std::function<Result<std::string>(std::int32_t uid)> user_name = {});

}  // namespace hx::email
