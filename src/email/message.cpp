/*
 * Builds and sends plain-text mail. Message gathers addresses twice, as header text and as a bare
 * envelope list, and FormatWith renders an optional template, then assembles headers, body and
 * signature. StartMailSender publishes a SenderState in g_state and runs two threads: the sender
 * formats and transmits queued messages, then hands them to the recycler, which clears them into a
 * free pool that HxNewEmailMessage draws from. Send needs a running sender, and the closer
 * StartMailSender returns stops both threads.
 */
#include "email/message.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "logging.h"
#include "platform/template/template.h"
#include "util/bounded_queue.h"
#include "util/random.h"
#include "util/strings.h"

namespace hx::email {
namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Standard Base64 with padding: every 3 input bytes become 4 characters and a 1- or 2-byte tail is
// padded with "=", e.g. "M" gives "TQ==" and "Ma" gives "TWE=".
std::string Base64(std::string_view in) {
  static constexpr char kTab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += kTab[(v >> 6) & 63];
    out += kTab[v & 63];
    i += 3;
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTab[v >> 18];
    out += kTab[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTab[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// No CR or LF may reach a header: either could start a header of its own.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// RFC 2047 encoded-words for text that is not plain ASCII, in chunks that
// keep each encoded word within the line-length limit and whole characters
// together.
std::string EncodeWord(std::string_view s) {
  std::string clean = OneLine(s);
  if (IsAscii(clean)) return clean;
  std::string out;
  size_t i = 0;
  while (i < clean.size()) {
    // 45 input bytes encode to 60 Base64 characters, which with the 12 characters of "=?UTF-8?B?"
    // and "?=" makes a 72-character word.
    size_t end = std::min(clean.size(), i + 45);
    while (end < clean.size() && (static_cast<unsigned char>(clean[end]) & 0xc0) == 0x80) --end;
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + Base64(std::string_view(clean).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Gives the bare address without a name, an encoded word for a non-ASCII name, the name as is
// without specials, and otherwise a quoted name with quotes and backslashes escaped: Doe, Jane
// becomes "Doe, Jane" <addr>.
std::string HeaderForm(const std::string& address, const std::string& name) {
  std::string addr = OneLine(address);
  if (name.empty()) return addr;
  std::string n = OneLine(name);
  if (!IsAscii(n)) return EncodeWord(n) + " <" + addr + ">";
  bool special = n.find_first_of("()<>[]:;@\\,.\"") != std::string::npos;
  if (!special) return n + " <" + addr + ">";
  std::string q = "\"";
  for (char c : n) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\" <" + addr + ">";
}

std::string RfcDate() {
  // Uses UTC through gmtime_r, which is why the offset is written as a fixed +0000.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// ---- the process-wide sender ----------------------------------------------

class MessageObject final : public tmpl::Object {
 public:
  // Exposes SetSubject and GetSubject of one message to templates so a template can set the
  // subject while it renders; the pointer is not owned and must outlive the render.
  explicit MessageObject(Message* m) : m_(m) {}
  std::string TypeName() const override { return "Message"; }
  Result<tmpl::Value> CallMethod(std::string_view name, const tmpl::Args& args) const override {
    if (name == "SetSubject") {
      auto s = args.String(0, "text", "SetSubject");
      if (!s) return std::unexpected(s.error());
      m_->SetSubject(*s);
      return tmpl::Value("");
    }
    if (name == "GetSubject") return tmpl::Value(m_->GetSubject());
    return Fail("Message has no method {}", name);
  }

 private:
  Message* m_;
};

// State of one running sender: two bounded queues feed the sender and recycler threads, and
// free_messages, guarded by pool_mu, holds cleared messages for reuse.
struct SenderState {
  SenderSettings settings;
  std::unique_ptr<tmpl::TemplateSet> templates;
  BoundedQueue<std::unique_ptr<Message>> send_queue;
  BoundedQueue<std::unique_ptr<Message>> recycle_queue;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Message>> free_messages;
  std::thread sender, recycler;

  explicit SenderState(SenderSettings s)
      : settings(std::move(s)), send_queue(settings.send_queue), recycle_queue(settings.recycle_queue) {}
};

std::mutex g_mu;
std::shared_ptr<SenderState> g_state;

// Copies the shared pointer under g_mu, so the caller keeps the state alive even if the sender is
// stopped meanwhile.
std::shared_ptr<SenderState> State() {
  std::lock_guard lk(g_mu);
  return g_state;
}

// A template_dir that cannot be read or is not a directory is logged and ignored; the built-in
// templates are always added last in the chain.
std::unique_ptr<tmpl::TemplateSet> MakeTemplates(const SenderSettings& s) {
  std::vector<std::shared_ptr<const tmpl::Loader>> loaders;
  if (!s.template_dir.empty()) {
    std::error_code ec;
    auto st = std::filesystem::status(s.template_dir, ec);
    if (ec) {
      log::Err("email template directory {} is not valid, ignored ({})", s.template_dir, ec.message());
    } else if (!std::filesystem::is_directory(st)) {
      log::Err("email template directory {} is not a directory, ignored", s.template_dir);
    } else {
      loaders.push_back(std::make_shared<tmpl::DirectoryLoader>(s.template_dir));
    }
  }
  loaders.push_back(std::make_shared<tmpl::BuiltinLoader>("email/templates/"));
  tmpl::Options o;
  o.loader = std::make_shared<tmpl::ChainLoader>(std::move(loaders));
  o.autoescape = false;  // plain-text mail
  o.auto_reload = s.debug;
  auto set = std::make_unique<tmpl::TemplateSet>(o);
  set->AddGlobal("INVMODE_COMMUNITY", tmpl::Value("community"));
  set->AddGlobal("INVMODE_CONFERENCE", tmpl::Value("conference"));
  set->AddGlobal("INVMODE_TOPIC", tmpl::Value("topic"));
  set->AddGlobal("SiteTitle", tmpl::Value(GlobalConfig().site.title));
  set->AddGlobal("BaseURL", tmpl::Value(GlobalConfig().site.base_url));
  return set;
}

Result<std::string> FormatWith(Message& msg, const SenderSettings& s, const tmpl::TemplateSet* templates) {
  // Renders only while the text is empty, so a message with text already set, or formatted before,
  // keeps its text.
  if (!msg.template_.empty() && msg.text_.empty()) {
    if (!templates) return Fail("no mail templates");
    tmpl::Map vars = msg.vars_;
    // The render sees a copy of the message variables plus "message", through which the template
    // may call SetSubject; the Subject header is built after this, so that call takes effect.
    vars.Set("message", tmpl::Value(std::make_shared<MessageObject>(&msg)));
    auto out = templates->RenderToString(msg.template_, vars);
    if (!out) return std::unexpected(out.error());
    msg.text_ = std::move(*out);
  }
  std::string user_name;
  // user_name is optional; when set, a failure to resolve the uid aborts formatting.
  if (s.user_name) {
    auto u = s.user_name(msg.uid_);
    if (!u) return std::unexpected(u.error());
    user_name = *u;
  }
  // The message's own headers go in first and the fixed ones below overwrite any of the same name;
  // no Bcc header is written, so blind copies appear only in the envelope list.
  std::map<std::string, std::string> h = msg.headers_;
  h["From"] = msg.from_;
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
    return out;
  };
  if (!msg.to_.empty()) h["To"] = join(msg.to_);
  if (!msg.cc_.empty()) h["Cc"] = join(msg.cc_);
  h["Subject"] = EncodeWord(msg.subject_);
  h["Content-Type"] = "text/plain; charset=UTF-8";
  h["Content-Transfer-Encoding"] = "8bit";
  h["MIME-Version"] = "1.0";
  h["Date"] = RfcDate();
  // The Message-ID domain is what follows the last '@' of the From address, with a placeholder
  // when that is empty.
  std::string domain = msg.from_addr_.substr(msg.from_addr_.rfind('@') + 1);
  h["Message-ID"] = "<" + RandomHex(16) + "@" + (domain.empty() ? std::string("hexmoor.invalid") : domain) + ">";
  h["X-Mailer"] = fmt::format("Hexmoor AutoMail System {}", kVersion);
  h["X-Hexmoor-Server-Info"] = fmt::format("{} (Hexmoor/{} g++ {})", s.host_name, kVersion, __VERSION__);
  h["X-Hexmoor-Sender-Info"] = EncodeWord(fmt::format("uid {}, name {}, ip [{}]", msg.uid_, user_name, msg.ip_));
  auto disclaimer = Split(s.disclaimer, '\n');
  // The explicit clear keeps an empty disclaimer from producing a header; otherwise each line
  // becomes X-Disclaimer-1, -2 and so on.
  if (s.disclaimer.empty()) disclaimer.clear();
  for (size_t i = 0; i < disclaimer.size(); ++i)
    h[fmt::format("X-Disclaimer-{}", i + 1)] = EncodeWord(disclaimer[i]);
  std::string out;
  // The map emits headers in name order; values already encoded are ASCII and pass through
  // EncodeWord unchanged, while anything still non-ASCII is encoded here.
  for (const auto& [k, v] : h) out += OneLine(k) + ": " + EncodeWord(v) + "\r\n";
  out += "\r\n";
  std::string text = msg.text_;
  // CRs are removed and every line is ended with CRLF, so LF and CRLF line ends both come out as
  // CRLF.
  std::erase(text, '\r');
  for (const auto& line : Split(text, '\n')) out += line + "\r\n";
  // A "--" line always separates the body from the signature, even when the signature is empty.
  out += "--\r\n";
  if (!s.signature.empty())
    for (const auto& line : Split(s.signature, '\n')) out += line + "\r\n";
  return out;
}

}  // namespace

// from_ keeps the header form, and from_addr_ the bare address used for the envelope and the
// Message-ID domain.
void Message::SetFrom(const std::string& address, const std::string& name) {
  from_ = HeaderForm(address, name);
  from_addr_ = address;
}
void Message::AddTo(const std::string& address, const std::string& name) {
  to_.push_back(HeaderForm(address, name));
  to_addrs_.push_back(address);
}
// CC and BCC recipients are added to to_addrs_ too, the envelope list handed to TransmitMessage.
void Message::AddCC(const std::string& address, const std::string& name) {
  cc_.push_back(HeaderForm(address, name));
  to_addrs_.push_back(address);
}
void Message::AddBCC(const std::string& address, const std::string& name) {
  bcc_.push_back(HeaderForm(address, name));
  to_addrs_.push_back(address);
}

// Resets everything a message carries so it can be reused; uid_ and ip_ are set again by
// HxNewEmailMessage.
void Message::Clear() {
  from_.clear();
  from_addr_.clear();
  to_.clear();
  cc_.clear();
  bcc_.clear();
  to_addrs_.clear();
  subject_.clear();
  text_.clear();
  headers_.clear();
  template_.clear();
  vars_ = tmpl::Map();
}

// Builds a fresh template set on each call, independent of any running sender.
Result<std::string> FormatMessage(Message& msg, const SenderSettings& settings) {
  auto templates = MakeTemplates(settings);
  return FormatWith(msg, settings, templates.get());
}

// Takes a pooled message when a sender is running and the pool has one, otherwise allocates; From
// comes from the sender's settings, or from the global config when no sender was started.
std::unique_ptr<Message> HxNewEmailMessage(std::int32_t uid, const std::string& ip) {
  std::unique_ptr<Message> m;
  auto st = State();
  if (st) {
    std::lock_guard lk(st->pool_mu);
    if (!st->free_messages.empty()) {
      m = std::move(st->free_messages.back());
      st->free_messages.pop_back();
    }
  }
  if (!m) m = std::make_unique<Message>();
  m->uid_ = uid;
  m->ip_ = ip;
  if (st) {
    m->SetFrom(st->settings.from_addr, st->settings.from_name);
  } else {
    m->SetFrom(GlobalConfig().email.mail_from_addr, GlobalConfig().email.mail_from_name);
  }
  return m;
}

// With no running sender, or when Push fails, the message is logged by its subject and dropped.
void Send(std::unique_ptr<Message> msg) {
  auto st = State();
  if (!st || !st->send_queue.Push(msg)) log::Err("mail sender is not running; message \"{}\" dropped", msg->subject_);
}

Result<std::function<void()>> StartMailSender(SenderSettings settings) {
  auto st = std::make_shared<SenderState>(std::move(settings));
  st->templates = MakeTemplates(st->settings);
  // The threads hold a raw pointer; the closer keeps st alive and joins both threads before it
  // lets st go.
  st->recycler = std::thread([st_raw = st.get()] {
    while (auto m = st_raw->recycle_queue.Pop()) {
      (*m)->Clear();
      std::lock_guard lk(st_raw->pool_mu);
      // The pool keeps at most 64 messages; any beyond that are freed here.
      if (st_raw->free_messages.size() < 64) st_raw->free_messages.push_back(std::move(*m));
    }
  });
  st->sender = std::thread([st_raw = st.get()] {
    while (auto m = st_raw->send_queue.Pop()) {
      // Exceptions are caught per message so one failing message does not end the sender thread.
      try {
        auto data = FormatWith(**m, st_raw->settings, st_raw->templates.get());
        if (!data) {
          log::Err("unable to format message: {}", data.error());
        } else if (auto r = TransmitMessage(st_raw->settings.smtp, (*m)->from_addr_, (*m)->to_addrs_, *data); !r) {
          log::Err("{}", r.error());
        }
      } catch (const std::exception& e) {
        log::Err("mail sender: {}", e.what());
      }
      if (!st_raw->recycle_queue.TryPush(*m)) {
        // A full recycle queue only costs an allocation later.
      }
    }
  });
  {
    std::lock_guard lk(g_mu);
    // Publishing the state makes Send and HxNewEmailMessage use this sender.
    g_state = st;
  }
  // The recycle queue is closed only after the sender has been joined, so the sender's last
  // hand-offs still find it open; g_state is cleared only while it still points to this sender,
  // leaving a newer one in place.
  return std::function<void()>([st] {
    st->send_queue.Close();
    if (st->sender.joinable()) st->sender.join();
    st->recycle_queue.Close();
    if (st->recycler.joinable()) st->recycler.join();
    std::lock_guard lk(g_mu);
    if (g_state == st) g_state.reset();
  });
}

std::function<void()> SetupMailSender(std::function<Result<std::string>(std::int32_t uid)> user_name) {
  const auto& c = GlobalConfig();
  const auto& cc = GlobalComputedConfig();
  SenderSettings s;
  s.smtp.host = cc.MailHost;
  s.smtp.port = cc.MailPort;
  s.smtp.tls = cc.MailTLS;
  s.smtp.auth = cc.MailAuthType;
  // Only "none" and "plain" auth and "none" or "starttls" TLS are accepted; anything else stops
  // the process.
  if (s.smtp.auth != "none" && s.smtp.auth != "plain") log::Panic("Unknown auth type: {}", s.smtp.auth);
  if (s.smtp.tls != "none" && s.smtp.tls != "starttls") log::Panic("Unknown TLS setting: {}", s.smtp.tls);
  s.smtp.user = cc.MailUser;
  s.smtp.password = cc.MailPassword;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  s.host_name = host;
  s.smtp.helo_name = host;
  s.from_addr = c.email.mail_from_addr;
  s.from_name = c.email.mail_from_name;
  s.signature = c.email.signature;
  s.disclaimer = c.email.disclaimer;
  s.template_dir = c.ExPath(c.resources.email_template_dir);
  s.debug = cc.DebugMode;
  s.send_queue = static_cast<std::size_t>(c.tuning.queues.email_send);
  s.recycle_queue = static_cast<std::size_t>(c.tuning.queues.email_recycle);
  s.user_name = std::move(user_name);
  auto closer = StartMailSender(std::move(s));
  // A sender that fails to start also stops the process.
  if (!closer) log::Panic("{}", closer.error());
  return *closer;
}

}  // namespace hx::email
