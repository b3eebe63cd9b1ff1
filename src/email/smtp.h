// One SMTP session per message to the configured relay (through libcurl):
// EHLO, STARTTLS when configured (required then, with the certificate
// verified), PLAIN authentication only over TLS or to this machine, MAIL
// FROM, RCPT TO every recipient (one refusal ends the session unsent),
// DATA, QUIT. Thread-safe; each call uses its own connection.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace hx::email {

struct SmtpSettings {
  std::string host;          // name or address
  int port = 25;
  std::string tls = "none";  // "none" or "starttls"
  std::string auth = "none"; // "none" or "plain"
  std::string user, password;
  std::string helo_name = "localhost";
  int timeout_seconds = 60;
};

// Sends `data` (a complete message with CRLF line ends). The error text
// starts with the failing step as the log lines name it ("unable to contact
// host ...", "failed to set recipient address: ...").
Result<> TransmitMessage(const SmtpSettings& s, const std::string& from_addr, const std::vector<std::string>& rcpts,
                         const std::string& data);

// True for loopback names and addresses ("localhost", 127.0.0.0/8, ::1).
bool IsLoopbackHost(const std::string& host);

}  // namespace hx::email
