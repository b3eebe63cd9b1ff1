/*
 * Runs TransmitMessage against a local test SMTP server. It checks delivery to each recipient,
 * that one refusal stops the message, and that bad settings or addresses fail with the step named
 * at the start of the error text.
 */
#include "email/smtp.h"

#include <gtest/gtest.h>

#include "testing/smtp_server.h"

namespace hx::email {
namespace {

SmtpSettings Local(int port) {
  SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  return s;
}

TEST(Smtp, DeliversToEveryRecipientAndKeepsLeadingDots) {
  testing::SmtpServer server;
  // Lines that start with a dot must arrive exactly as given, so the dot escaping on the wire is
  // undone on receipt.
  std::string data = "Subject: hi\r\n\r\n.starts with a dot\r\n..two\r\nend\r\n";
  auto r = TransmitMessage(Local(server.port()), "from@example.org", {"a@example.org", "b@example.org"}, data);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  auto mails = server.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].from, "from@example.org");
  EXPECT_EQ(mails[0].rcpts, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_EQ(mails[0].data, data);
}

TEST(Smtp, OneRefusedRecipientStopsTheWholeMessage) {
  testing::SmtpServer server;
  server.RefuseRecipient("bad@example.org");
  // The first recipient is accepted and the second refused, and nothing is delivered.
  auto r = TransmitMessage(Local(server.port()), "from@example.org", {"ok@example.org", "bad@example.org"}, "x\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What().rfind("failed to set recipient address: ", 0), 0u) << r.error().What();
  EXPECT_TRUE(server.Messages().empty());
}

TEST(Smtp, RefusesUnsafeSettingsAndAddresses) {
  testing::SmtpServer server;
  SmtpSettings s = Local(server.port());
  s.tls = "starttls";  // the test server offers no STARTTLS: no silent fall-back
  auto r = TransmitMessage(s, "from@example.org", {"a@example.org"}, "x\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What().rfind("failed to start TLS handshake", 0), 0u) << r.error().What();

  SmtpSettings remote = Local(server.port());
  remote.host = "192.0.2.10";
  remote.auth = "plain";
  r = TransmitMessage(remote, "from@example.org", {"a@example.org"}, "x\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What().rfind("failed to authenticate to server: ", 0), 0u);

  // A recipient carrying CR LF and a second RCPT command fails the address check before any
  // connection is made.
  EXPECT_FALSE(TransmitMessage(Local(server.port()), "from@example.org", {"a@example.org>\r\nRCPT TO:<x@y.org"}, "x")
                   .has_value());
  EXPECT_EQ(server.Sessions(), 1);  // only the STARTTLS attempt connected

  // Nothing is expected to listen on loopback port 1, so the connection fails.
  r = TransmitMessage(Local(1), "from@example.org", {"a@example.org"}, "x\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What().rfind("unable to contact host 127.0.0.1:1 via SMTP: ", 0), 0u) << r.error().What();
}

}  // namespace
}  // namespace hx::email
