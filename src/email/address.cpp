/*
 * Parses RFC 5322 mailboxes with a small cursor parser: Parser holds a view of the input and an
 * index, and each rule method advances the index as it consumes text. Mailbox first tries a bare
 * addr-spec and, failing that, rewinds to read a display phrase followed by an angle address.
 * ParseAddress and ParseAddressList drive one Parser over the whole text, demanding its end or a
 * comma after each mailbox; IsPlainAddress is a separate, stricter check on a bare address string.
 */
#include "email/address.h"

#include "util/strings.h"

namespace hx::email {
namespace {

// Accepts the RFC 5322 atext characters plus every byte from 0x80 up, so UTF-8 names and addresses
// pass as atoms.
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Address> Mailbox() {
    SkipCFWS();
    size_t save = i_;
    // Try a bare address first, then "phrase <address>".
    if (auto bare = AddrSpec(); bare) {
      SkipCFWS();
      if (AtEndOrComma()) return Address{"", *bare};
    }
    i_ = save;
    std::string name;
    if (!Peek('<')) {
      auto phrase = Phrase();
      if (!phrase) return std::unexpected(phrase.error());
      name = *phrase;
    }
    SkipCFWS();
    if (!Consume('<')) return Fail("mail: no angle-addr");
    auto inner = AddrSpec();
    if (!inner) return std::unexpected(inner.error());
    if (!Consume('>')) return Fail("mail: unclosed angle-addr");
    SkipCFWS();
    return Address{name, *inner};
  }

  bool AtEnd() const { return i_ >= s_.size(); }
  bool AtEndOrComma() const { return AtEnd() || s_[i_] == ','; }
  bool Consume(char c) {
    if (Peek(c)) {
      ++i_;
      return true;
    }
    return false;
  }
  // Loops because whitespace and comments may alternate; nested parentheses are tracked by depth,
  // a backslash skips the next character, and an unclosed comment runs to the end of the input.
  void SkipCFWS() {
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
      if (i_ < s_.size() && s_[i_] == '(') {
        int depth = 0;
        while (i_ < s_.size()) {
          char c = s_[i_++];
          if (c == '\\') {
            ++i_;
          } else if (c == '(') {
            ++depth;
          } else if (c == ')' && --depth == 0) {
            break;
          }
        }
        continue;
      }
      return;
    }
  }

 private:
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  std::string Atom() {
    size_t start = i_;
    while (i_ < s_.size() && IsAtext(static_cast<unsigned char>(s_[i_]))) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  Result<std::string> DotAtom() {
    std::string out = Atom();
    if (out.empty()) return Fail("mail: missing word");
    while (Peek('.')) {
      ++i_;
      std::string next = Atom();
      if (next.empty()) return Fail("mail: dot-atom has an empty part");
      out += '.';
      out += next;
    }
    return out;
  }

  // Returns the content with backslash escapes removed; a raw CR or LF inside the quotes fails.
  Result<std::string> Quoted() {
    if (!Consume('"')) return Fail("mail: missing quoted-string");
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i_ >= s_.size()) break;
        c = s_[i_++];
      } else if (c == '\r' || c == '\n') {
        return Fail("mail: bad character in quoted-string");
      }
      out += c;
    }
    return Fail("mail: unclosed quoted-string");
  }

  Result<std::string> AddrSpec() {
    std::string local;
    if (Peek('"')) {
      auto q = Quoted();
      if (!q) return q;
      // Keep the quotes in the address so it round-trips.
      local = "\"";
      for (char c : *q) {
        // Escapes quotes and backslashes again so the quoted local part is written back in valid
        // quoted form.
        if (c == '"' || c == '\\') local += '\\';
        local += c;
      }
      local += '"';
    } else {
      auto a = DotAtom();
      if (!a) return a;
      local = *a;
    }
    if (!Consume('@')) return Fail("mail: missing @ in address");
    std::string domain;
    if (Consume('[')) {
      size_t start = i_;
      while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '[' && s_[i_] != '\\') ++i_;
      if (!Consume(']')) return Fail("mail: unclosed domain-literal");
      // i_ is already past ']', so the length subtracts one to leave it out before the brackets
      // are added back.
      domain = "[" + std::string(s_.substr(start, i_ - 1 - start)) + "]";
    } else {
      auto d = DotAtom();
      if (!d) return Fail("mail: missing domain");
      domain = *d;
    }
    // The local part may hold up to 256 bytes and the domain up to 255.
    if (local.size() > 64 * 4 || domain.size() > 255) return Fail("mail: address too long");
    return local + "@" + domain;
  }

  // Words may contain dots, so "J. Doe" is one phrase; quoted words lose their quotes and all
  // words are joined by single spaces. The loop ends at the first character that starts no word,
  // such as '<'.
  Result<std::string> Phrase() {
    std::string out;
    for (;;) {
      SkipCFWS();
      std::string word;
      if (Peek('"')) {
        auto q = Quoted();
        if (!q) return q;
        word = *q;
      } else {
        size_t start = i_;
        while (i_ < s_.size() && (IsAtext(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
        word = std::string(s_.substr(start, i_ - start));
        if (word.empty()) break;
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (out.empty()) return Fail("mail: empty name");
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  Parser p(text);
  auto a = p.Mailbox();
  if (!a) return a;
  p.SkipCFWS();
  // Anything left over, including a comma and a second address, is an error.
  if (!p.AtEnd()) return Fail("mail: expected single address");
  return a;
}

Result<std::vector<Address>> ParseAddressList(std::string_view text) {
  std::vector<Address> out;
  Parser p(text);
  for (;;) {
    auto a = p.Mailbox();
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
    p.SkipCFWS();
    if (p.AtEnd()) return out;
    // After an angle address the cursor sits past '>' and any whitespace, so only a comma may
    // separate the next mailbox.
    if (!p.Consume(',')) return Fail("mail: expected comma");
  }
}

// Splits at the last '@', so an earlier '@' lands in the local part and fails the atext check; the
// whole address is limited to 254 bytes.
bool IsPlainAddress(std::string_view addr) {
  auto at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= addr.size() || addr.size() > 254) return false;
  // Empty parts and leading, trailing or doubled dots fail; the domain allows only letters,
  // digits, hyphens and bytes from 0x80 up, so "exa_mple.org" is refused.
  auto dot_atom = [](std::string_view s, bool domain) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    for (unsigned char c : s) {
      if (c == '.') continue;
      if (domain ? !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c >= 0x80)
                 : !IsAtext(c))
        return false;
    }
    return true;
  };
  return dot_atom(addr.substr(0, at), false) && dot_atom(addr.substr(at + 1), true);
}

}  // namespace hx::email
