/*
 * Tests for outgoing mail: FormatMessage is checked on its own for its header set, encoding and
 * body layout, and StartMailSender with Send is checked against a local test SMTP server. Settings
 * gives every test the same sender, signature, disclaimer and host name, and a user-name lookup
 * that fails only for uid 99, so a message made for that uid cannot be formatted.
 */
#include "email/message.h"

#include <gtest/gtest.h>

#include "testing/smtp_server.h"
#include "util/strings.h"

namespace hx::email {
namespace {

SenderSettings Settings(int port = 25) {
  SenderSettings s;
  s.smtp.host = "127.0.0.1";
  s.smtp.port = port;
  s.from_addr = "noreply@example.org";
  s.from_name = "Hexmoor E-Mail Service";
  s.signature = "Sig line one\nSig line two";
  s.disclaimer = "Sent via Hexmoor\nNot responsible";
  s.host_name = "testhost";
  s.user_name = [](std::int32_t uid) -> Result<std::string> {
    if (uid == 99) return Fail("no such user");
    // Every uid other than 99 maps to a name with a non-ASCII letter.
    return std::string("Jürgen");
  };
  return s;
}

// Collects the names in the header block, which is everything before the first blank line. The
// block is split at LF and each line is cut at its first colon, so the CR left at each line's end
// falls after the colon and never shows in a name.
std::vector<std::string> HeaderNames(const std::string& data) {
  std::vector<std::string> out;
  for (const auto& line : Split(data.substr(0, data.find("\r\n\r\n")), '\n')) out.push_back(line.substr(0, line.find(':')));
  return out;
}

TEST(MailFormat, HeadersSortedEncodedAndBodyNormalised) {
  auto m = std::make_unique<Message>();
  m->SetFrom("noreply@example.org", "Hexmoor E-Mail Service");
  m->AddCC("cc@example.org", "Zoë");
  m->AddBCC("hidden@example.org", "");
  m->AddHeader("X-Originally-From", "alice <alice@example.org>");
  // The header map now holds a Subject entry, yet the expected list below has Subject only once
  // and the checked Subject line is an encoded word, so the subject set by SetSubject is the one
  // written.
  m->AddHeader("Subject", "replaced by the real subject");
  m->SetSubject("Grüße\r\nBcc: evil@example.org");
  // Mixed CR LF and LF line ends all become CR LF, and the line starting with a dot stays as it
  // is. After the text come an empty line, the "--" separator and each signature line, as the
  // expected body shows.
  m->SetText("line one\r\nline two\n.dot line\n");
  auto data = FormatMessage(*m, Settings());
  ASSERT_TRUE(data.has_value()) << data.error().What();
  std::vector<std::string> want = {"Cc", "Content-Transfer-Encoding", "Content-Type", "Date", "From", "MIME-Version",
                                   "Message-ID", "Subject", "X-Disclaimer-1", "X-Disclaimer-2", "X-Hexmoor-Sender-Info",
                                   "X-Hexmoor-Server-Info", "X-Mailer", "X-Originally-From"};
  EXPECT_EQ(HeaderNames(*data), want);  // no To (none given), never Bcc
  EXPECT_NE(data->find("Cc: =?UTF-8?B?"), std::string::npos);
  EXPECT_EQ(data->find("Bcc"), std::string::npos);  // the CR LF in the subject never starts a header
  EXPECT_NE(data->find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(data->find("X-Mailer: Hexmoor AutoMail System 0.2.1\r\n"), std::string::npos);
  EXPECT_NE(data->find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
  auto body = data->substr(data->find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "line one\r\nline two\r\n.dot line\r\n\r\n--\r\nSig line one\r\nSig line two\r\n");
  // Recipients holds the bare addresses of CC and BCC alike, so the envelope reaches the hidden
  // address although no header names it.
  EXPECT_EQ(m->Recipients(), (std::vector<std::string>{"cc@example.org", "hidden@example.org"}));
}

TEST(MailFormat, TemplatesSetSubjectAndTextWins) {
  auto m = std::make_unique<Message>();
  m->SetFrom("noreply@example.org", "");
  m->AddTo("new@example.org", "New User");
  m->SetTemplate("email_confirm");
  m->AddVariable("username", tmpl::Value("newbie"));
  m->AddVariable("confnum", tmpl::Value(1234567));
  auto data = FormatMessage(*m, Settings());
  ASSERT_TRUE(data.has_value()) << data.error().What();
  EXPECT_NE(data->find("Email Confirmation\r\n"), std::string::npos);
  EXPECT_NE(data->find("    1234567\r\n"), std::string::npos);
  EXPECT_NE(data->find("/verify\r\n"), std::string::npos);
  EXPECT_NE(data->find("To: New User <new@example.org>\r\n"), std::string::npos);

  // An unknown template is no error while text is given; the given text becomes the body.
  auto t = std::make_unique<Message>();
  t->SetFrom("noreply@example.org", "");
  t->AddTo("a@example.org", "");
  t->SetTemplate("no_such_template");
  t->SetText("given text");
  auto d2 = FormatMessage(*t, Settings());
  ASSERT_TRUE(d2.has_value());
  EXPECT_NE(d2->find("given text\r\n"), std::string::npos);

  // With neither a found template nor any text, formatting fails.
  auto bad = std::make_unique<Message>();
  bad->SetTemplate("no_such_template");
  EXPECT_FALSE(FormatMessage(*bad, Settings()).has_value());
  // Uid 99 makes the user-name lookup fail, and that fails the whole message.
  auto unknown_user = HxNewEmailMessage(99, "192.0.2.1");
  unknown_user->SetText("x");
  EXPECT_FALSE(FormatMessage(*unknown_user, Settings()).has_value());
}

// Twenty messages exceed the default send queue of 16, so some Send calls block until the sender
// catches up. Message 3 is refused by the server, hence 19 deliveries.
TEST(MailSender, DeliversQueuedMailAndDrainsAtShutdown) {
  testing::SmtpServer server;
  server.RefuseRecipient("refused@example.org");
  auto stop = StartMailSender(Settings(server.port()));
  ASSERT_TRUE(stop.has_value());
  for (int i = 0; i < 20; ++i) {
    auto m = HxNewEmailMessage(1, "192.0.2.1");
    m->AddTo(i == 3 ? "refused@example.org" : "user@example.org", "");
    m->SetSubject("n" + std::to_string(i));
    m->SetText("hello");
    Send(std::move(m));
  }
  (*stop)();  // every queued message is attempted before this returns
  auto mails = server.Messages();
  EXPECT_EQ(mails.size(), 19u);
  EXPECT_NE(mails[0].data.find("X-Hexmoor-Sender-Info: =?UTF-8?B?"), std::string::npos);
  // After shutdown a send is refused with a log line, not a hang or crash.
  auto late = HxNewEmailMessage(1, "");
  late->AddTo("user@example.org", "");
  Send(std::move(late));
  EXPECT_EQ(server.Messages().size(), 19u);
}

}  // namespace
}  // namespace hx::email
