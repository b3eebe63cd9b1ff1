/*
 * Loads message box definitions from YAML into a table keyed by id and renders a box into the
 * framed "messagebox" template. SetupMessageBoxes fills the table; HxLoadMessageBox wraps a
 * definition in a MessageBox whose button links SetLink may replace before Render. For a box with
 * a confirming button, Render stores a random nonce in the session under the box id and appends a
 * token from ConfirmToken to each confirming link; Validate fetches that nonce with TakeSession,
 * recomputes the token and compares it with the "confirm" parameter.
 */
#include "ui/messagebox.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>
#include <sstream>

#include "config/config.h"
#include "logging.h"
#include "platform/builtin.h"
#include "util/random.h"

namespace hx::ui {

namespace {

std::map<std::string, std::shared_ptr<const MessageBoxDefinition>, std::less<>>& Table() {
  static std::map<std::string, std::shared_ptr<const MessageBoxDefinition>, std::less<>> t;
  return t;
}

std::string Str(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}
bool Bool(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && v.IsScalar() && v.as<bool>();
}

// Two lowercase hex digits per byte, high nibble first: 0xA5 gives "a5".
void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
}

std::string SessionKey(std::string_view id) { return fmt::format("mbconfirm.{}", id); }

}  // namespace

// The token is the nonce in hex followed by the SHA-1 of the button id in hex: a 32-byte nonce
// gives 64 + 40 = 104 characters, the size reserved.
std::string ConfirmToken(std::string_view nonce, std::string_view button_id) {
  std::string out;
  out.reserve(104);
  AppendHex(out, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(button_id.data()), button_id.size(), digest);
  AppendHex(out, digest, sizeof digest);
  return out;
}

Result<std::vector<std::shared_ptr<MessageBoxDefinition>>> ParseMessageBoxDefinitions(std::string_view yaml) {
  std::vector<std::shared_ptr<MessageBoxDefinition>> out;
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    YAML::Node defs = doc["messagedefs"];
    if (!defs || !defs.IsSequence()) return Fail("no messagedefs list");
    for (const auto& d : defs) {
      auto m = std::make_shared<MessageBoxDefinition>();
      m->Id = Str(d, "id");
      m->Title = Str(d, "title");
      m->Tone = Str(d, "tone");
      m->Destructive = Bool(d, "destructive");
      m->Message = Str(d, "message");
      m->WarningIcon = Str(d, "warningIcon");
      if (const YAML::Node w = d["warningLines"]; w && w.IsSequence())
        for (const auto& l : w) m->WarningLines.push_back({Str(l, "text"), Bool(l, "bold")});
      if (const YAML::Node b = d["buttons"]; b && b.IsSequence()) {
        for (const auto& x : b) {
          MBoxButton btn{Str(x, "id"), Str(x, "link"), Bool(x, "confirm"), Str(x, "tone"), Str(x, "icon"),
                         Str(x, "text")};
          // The box uses confirmation as soon as any one of its buttons asks for it.
          m->useConfirm = m->useConfirm || btn.Confirm;
          m->Buttons.push_back(std::move(btn));
        }
      }
      out.push_back(std::move(m));
    }
  } catch (const YAML::Exception& e) {
    return Fail("{}", e.what());
  }
  return out;
}

// links_ follows Buttons by index, so links_[i] is the link of Buttons[i].
MessageBox::MessageBox(std::shared_ptr<const MessageBoxDefinition> def) : def_(std::move(def)) {
  message_ = def_->Message;
  for (const auto& b : def_->Buttons) links_.push_back(b.Link);
}

// Only the first button with that id is changed; an unknown id changes nothing.
void MessageBox::SetLink(std::string_view button_id, std::string link) {
  for (size_t i = 0; i < def_->Buttons.size(); ++i) {
    if (def_->Buttons[i].Id == button_id) {
      links_[i] = std::move(link);
      return;
    }
  }
}

PageResult MessageBox::Render(HxContext& ctx) {
  // A working copy, so tokens never pile up in links_ across renders.
  std::vector<std::string> links = links_;
  if (def_->useConfirm) {
    // 32 random bytes, kept in the session as they are.
    std::string nonce(32, '\0');
    RandomBytes(nonce.data(), nonce.size());
    for (size_t i = 0; i < def_->Buttons.size(); ++i) {
      const auto& b = def_->Buttons[i];
      if (!b.Confirm) continue;
      // Starts a query string, or adds to one the link already has.
      links[i] += links[i].find('?') == std::string::npos ? "?confirm=" : "&confirm=";
      links[i] += ConfirmToken(nonce, b.Id);
    }
    // Each render stores a fresh nonce under the box's key, replacing the previous one, so tokens
    // from earlier renders of this box stop matching.
    ctx.SetSession(SessionKey(def_->Id), nonce);
  }
  ctx.SetFrameTitle(def_->Title);
  tmpl::Map& v = ctx.VarMap();
  v.Set("tone", tmpl::Value(def_->Tone));
  v.Set("destructive", tmpl::Value(def_->Destructive));
  // Box messages are the system's own HTML.
  v.Set("message", tmpl::Value::Safe(message_));
  // The warning block appears only when both an icon and at least one line are defined.
  v.Set("useWarning", tmpl::Value(!def_->WarningIcon.empty() && !def_->WarningLines.empty()));
  v.Set("warningIcon", tmpl::Value(def_->WarningIcon));
  tmpl::List lines;
  for (const auto& l : def_->WarningLines)
    lines.emplace_back(tmpl::Map{{"Text", tmpl::Value(l.Text)}, {"Bold", tmpl::Value(l.Bold)}});
  v.Set("warningLines", tmpl::Value(std::move(lines)));
  tmpl::List buttons, blinks;
  for (const auto& b : def_->Buttons)
    buttons.emplace_back(tmpl::Map{{"Id", tmpl::Value(b.Id)},
                                   {"Tone", tmpl::Value(b.Tone)},
                                   {"Icon", tmpl::Value(b.Icon)},
                                   {"Text", tmpl::Value(b.Text)}});
  // buttonLinks stays index-aligned with buttons, carrying the tokens added above.
  for (auto& l : links) blinks.emplace_back(std::move(l));
  v.Set("buttons", tmpl::Value(std::move(buttons)));
  v.Set("buttonLinks", tmpl::Value(std::move(blinks)));
  return PageResult::Framed("messagebox");
}

bool MessageBox::Validate(HxContext& ctx, std::string_view button_id) {
  auto stored = ctx.TakeSession(SessionKey(def_->Id));
  if (!stored) return false;
  // Fails when nothing is stored under the box's key or the stored value is not a non-empty
  // string.
  const std::string* nonce = std::any_cast<std::string>(&*stored);
  if (!nonce || nonce->empty()) return false;
  const std::string want = ConfirmToken(*nonce, button_id);
  const std::string got = ctx.Parameter("confirm");
  // Lengths are compared first, then CRYPTO_memcmp, whose running time does not depend on where
  // the bytes differ.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// An unknown id is an error; the MessageBox shares the definition, so it stays valid if the table
// is rebuilt.
Result<MessageBox> HxLoadMessageBox(std::string_view id) {
  auto& t = Table();
  auto it = t.find(id);
  if (it == t.end()) return Fail("message box not found");
  return MessageBox(it->second);
}

// The built-in file must load and parse or setup fails; external definitions replace built-in ones
// with the same id, and their problems are only logged.
Result<void> SetupMessageBoxes() {
  auto text = builtin::Find("ui/messageboxes.yaml");
  if (!text) return Fail("built-in message box definitions are missing");
  auto defs = ParseMessageBoxDefinitions(*text);
  if (!defs) return Wrapf(defs.error(), "built-in message box definitions");
  auto& t = Table();
  t.clear();
  for (auto& d : *defs) t[d->Id] = d;
  const std::string ext = GlobalConfig().ExPath(GlobalConfig().resources.external_message_definitions);
  if (!ext.empty()) {
    std::ifstream in(ext, std::ios::binary);
    if (!in) {
      log::Err("cannot read external message definition file {}, ignored ({})", ext, "open failed");
    } else {
      std::stringstream ss;
      ss << in.rdbuf();
      auto more = ParseMessageBoxDefinitions(ss.str());
      if (!more) log::Err("cannot parse external message definition file {}, ignored ({})", ext, more.error());
      else
        for (auto& d : *more) t[d->Id] = d;
    }
  }
  return {};
}

}  // namespace hx::ui
