// Lexer and recursive-descent parser: template text to the tree of ast.h.
// The grammar and operator precedence follow the Jinja language so that
// templates written for it behave the same here.
#include <cstring>
#include <set>

#include "platform/template/ast.h"

namespace hx::tmpl::detail {

namespace {

// Deep nesting would exhaust the stack of the recursive parser and renderer.
constexpr int kMaxNesting = 100;

// kData is literal text between tags. The Begin and End kinds mark "{{", "}}", "{%" and "%}". kOp
// covers all punctuation, including one- and two-character operators.
enum class Tok : std::uint8_t {
  kData, kVarBegin, kVarEnd, kBlockBegin, kBlockEnd, kName, kString, kInt, kFloat, kOp, kEof,
};

// line is where the token starts. number is filled only for kInt and kFloat, and text is empty for
// the delimiter and kEof tokens.
struct Token {
  Tok type;
  int line;
  std::string text;  // data, name, string value, operator
  Value number;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// Every lexer and parser error goes through here, so all messages share the template name and line
// prefix.
std::unexpected<Error> SyntaxError(std::string_view tmpl, int line, std::string msg) {
  return std::unexpected(
      Error(fmt::format("template \"{}\", line {}: syntax error: {}", tmpl, line, msg)));
}

// Standard UTF-8 encoding. For example, U+00E9 becomes 0xC0 | (0xE9 >> 6) = 0xC3 followed by 0x80
// | (0xE9 & 0x3F) = 0xA9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for a non-hex character so that callers can test validity and take the value in one
// call.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Normalizes the source once, then turns it into a flat token list. Text outside tags becomes
// kData, and the contents of "{{ }}" and "{% %}" become typed tokens between begin and end
// markers. line_ is advanced for every newline consumed, including stripped whitespace and skipped
// comments, so each token records its true source line.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name) {
    // Line ends become \n and one final newline is dropped, as Jinja does.
    text_.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
      // Both "\r\n" and a lone "\r" become one "\n". For example, "a\r\nb\r\n" turns into "a\nb"
      // once the final newline is dropped below.
      if (src[i] == '\r') {
        text_ += '\n';
        if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
      } else {
        text_ += src[i];
      }
    }
    if (!text_.empty() && text_.back() == '\n') text_.pop_back();
  }

  Result<std::vector<Token>> Run() {
    size_t pos = 0;
    bool lstrip_next = false;
    // The loop uses <= so that a template ending just after a tag still reaches the npos branch,
    // which emits any trailing data and ends the loop.
    while (pos <= text_.size()) {
      size_t open = FindOpen(pos);
      std::string data = text_.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
      // lstrip_next was set when the previous tag closed with "-". Leading whitespace of this data
      // run is dropped, but its newlines are still counted so later line numbers stay right.
      if (lstrip_next) {
        size_t k = 0;
        while (k < data.size() && IsSpace(data[k])) ++k;
        CountLines(std::string_view(data).substr(0, k));
        data.erase(0, k);
        lstrip_next = false;
      }
      if (open == std::string::npos) {
        EmitData(std::move(data));
        break;
      }
      // FindOpen only returns positions with a character after the "{", so this index is in range.
      char kind = text_[open + 1];
      size_t p = open + 2;
      // A "-" right after the opening delimiter strips whitespace before the tag. A "+" is
      // consumed too but keeps that whitespace.
      bool strip_before = p < text_.size() && text_[p] == '-';
      if (p < text_.size() && (text_[p] == '-' || text_[p] == '+')) ++p;
      if (strip_before) {
        // The stripped whitespace emits no token, but its newlines must still advance line_. That
        // is why CountLines runs after EmitData, which has already counted the kept part.
        size_t k = data.size();
        while (k > 0 && IsSpace(data[k - 1])) --k;
        int data_line = line_;
        EmitData(data.substr(0, k));
        CountLines(std::string_view(data).substr(k));
        (void)data_line;
      } else {
        EmitData(std::move(data));
      }
      // A comment tag produces no tokens at all. A "-" just before "#}" strips whitespace from the
      // following data, and the end > p test keeps the opening "{#-" from being read as that
      // marker.
      if (kind == '#') {
        size_t end = text_.find("#}", p);
        if (end == std::string::npos) return SyntaxError(name_, line_, "missing end of comment tag");
        lstrip_next = end > p && text_[end - 1] == '-';
        CountLines(std::string_view(text_).substr(open, end + 2 - open));
        pos = end + 2;
        continue;
      }
      if (kind == '%') {
        // Not a raw tag when npos is returned; it then falls through and is lexed as an ordinary
        // statement.
        auto raw = TryRaw(open, p, lstrip_next);
        if (!raw) return std::unexpected(raw.error());
        if (*raw != std::string::npos) {
          pos = *raw;
          continue;
        }
      }
      // The begin token is pushed before LexTag so that the parser sees begin, contents and end in
      // source order.
      tokens_.push_back({kind == '{' ? Tok::kVarBegin : Tok::kBlockBegin, line_, {}, {}});
      auto end = LexTag(p, kind == '{' ? '}' : '%', lstrip_next);
      if (!end) return std::unexpected(end.error());
      pos = *end;
    }
    // Every token list ends in exactly one kEof, which the parser relies on to never read past the
    // end.
    tokens_.push_back({Tok::kEof, line_, {}, {}});
    return std::move(tokens_);
  }

 private:
  // A "{" starts a tag only when followed by "{", "%" or "#". A lone "{" stays in the data, and a
  // "{" as the last character can start nothing.
  size_t FindOpen(size_t from) const {
    while (true) {
      size_t i = text_.find('{', from);
      if (i == std::string::npos || i + 1 >= text_.size()) return std::string::npos;
      char c = text_[i + 1];
      if (c == '{' || c == '%' || c == '#') return i;
      from = i + 1;
    }
  }

  void CountLines(std::string_view s) {
    for (char c : s) {
      if (c == '\n') ++line_;
    }
  }

  // Empty runs are dropped, so the parser never sees a kData token with empty text. The token
  // takes the line where the run starts.
  void EmitData(std::string data) {
    if (data.empty()) return;
    int start = line_;
    CountLines(data);
    tokens_.push_back({Tok::kData, start, std::move(data), {}});
  }

  // Matches "ws* word ws* [-+]? %}" at p; returns the position after it.
  size_t MatchTagWord(size_t p, std::string_view word, bool* strip_after) const {
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    // The word must not continue as a name, so "rawx" does not match "raw".
    if (text_.compare(p, word.size(), word) != 0) return std::string::npos;
    p += word.size();
    if (p < text_.size() && IsNameChar(text_[p])) return std::string::npos;
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    *strip_after = false;
    if (p < text_.size() && (text_[p] == '-' || text_[p] == '+')) {
      *strip_after = text_[p] == '-';
      ++p;
    }
    // Anything else before "%}", such as extra words, makes this not a match, and the caller
    // treats the tag as ordinary.
    if (text_.compare(p, 2, "%}") != 0) return std::string::npos;
    return p + 2;
  }

  // {% raw %}...{% endraw %}: the text between is data, untouched.
  Result<size_t> TryRaw(size_t open, size_t p, bool& lstrip_next) {
    // Returns npos when the tag at p is not "raw", and otherwise the position after the matching
    // endraw tag.
    bool strip_inner_start = false;
    size_t after = MatchTagWord(p, "raw", &strip_inner_start);
    if (after == std::string::npos) return std::string::npos;
    CountLines(std::string_view(text_).substr(open, after - open));
    size_t search = after;
    while (true) {
      // Any "{%" that is not an endraw tag is left inside the raw data, and the search resumes
      // just past it.
      size_t e = text_.find("{%", search);
      if (e == std::string::npos) return SyntaxError(name_, line_, "missing end of raw directive");
      size_t q = e + 2;
      bool strip_inner_end = q < text_.size() && text_[q] == '-';
      if (q < text_.size() && (text_[q] == '-' || text_[q] == '+')) ++q;
      bool strip_after = false;
      size_t end = MatchTagWord(q, "endraw", &strip_after);
      if (end == std::string::npos) {
        search = e + 2;
        continue;
      }
      std::string data = text_.substr(after, e - after);
      // "{%- raw -%}" strips whitespace on both sides of the tag. The "-" before "%}" of raw trims
      // the start of the raw text, and the "-" after "{%" of endraw trims its end.
      if (strip_inner_start) {
        size_t k = 0;
        while (k < data.size() && IsSpace(data[k])) ++k;
        CountLines(std::string_view(data).substr(0, k));
        data.erase(0, k);
      }
      std::string tail;
      if (strip_inner_end) {
        size_t k = data.size();
        while (k > 0 && IsSpace(data[k - 1])) --k;
        tail = data.substr(k);
        data.resize(k);
      }
      EmitData(std::move(data));
      // The trimmed tail and the endraw tag itself are counted after EmitData, so line_ ends up
      // past the whole construct.
      CountLines(tail);
      CountLines(std::string_view(text_).substr(e, end - e));
      // A "-" before the endraw tag's "%}" strips the whitespace of the data that follows.
      lstrip_next = strip_after;
      return end;
    }
  }

  // Lexes the inside of {{ }} or {% %} from p; returns the position after
  // the closing delimiter.
  Result<size_t> LexTag(size_t p, char close, bool& lstrip_next) {
    // Counts open brackets so that a "}}" inside a dict literal is not taken as the tag end. For
    // example, in {{ {'a':1}}} the first "}" closes the dict and only the last two end the tag.
    int depth = 0;
    Tok end_tok = close == '}' ? Tok::kVarEnd : Tok::kBlockEnd;
    while (true) {
      while (p < text_.size() && IsSpace(text_[p])) {
        if (text_[p] == '\n') ++line_;
        ++p;
      }
      if (p >= text_.size()) {
        return SyntaxError(name_, line_,
                           close == '}' ? "unexpected end of template, expected '}}'"
                                        : "unexpected end of template, expected '%}'");
      }
      char c = text_[p];
      if (depth == 0) {
        size_t q = p;
        bool strip = false;
        // A "-" or "+" directly before the closing delimiter marks whitespace control for the next
        // data run. It is only consumed when the delimiter really follows, otherwise it lexes as
        // an operator.
        if ((c == '-' || c == '+') && q + 1 < text_.size()) {
          strip = c == '-';
          ++q;
        }
        if (text_[q] == close && q + 1 < text_.size() && text_[q + 1] == '}') {
          tokens_.push_back({end_tok, line_, {}, {}});
          lstrip_next = strip;
          return q + 2;
        }
      }
      if (IsNameStart(c)) {
        size_t s = p;
        while (p < text_.size() && IsNameChar(text_[p])) ++p;
        // Keywords such as "if", "in" and "not" are lexed as kName as well; the parser tells them
        // apart by text.
        tokens_.push_back({Tok::kName, line_, text_.substr(s, p - s), {}});
        continue;
      }
      if (IsDigit(c)) {
        auto r = LexNumber(p);
        if (!r) return std::unexpected(r.error());
        p = *r;
        continue;
      }
      if (c == '\'' || c == '"') {
        auto r = LexString(p);
        if (!r) return std::unexpected(r.error());
        p = *r;
        continue;
      }
      // Two-character operators are tried first, so "//" is one token rather than two "/".
      static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", "<=", ">="};
      std::string op;
      for (std::string_view t : kTwo) {
        if (text_.compare(p, 2, t) == 0) op = t;
      }
      if (op.empty()) {
        // strchr also matches the string's terminating null, so '\0' is rejected explicitly.
        if (std::strchr("+-*/%~<>=()[]{},.:|", c) == nullptr || c == '\0') {
          return SyntaxError(name_, line_, fmt::format("unexpected char '{}'", c));
        }
        op = std::string(1, c);
        if (c == '(' || c == '[' || c == '{') ++depth;
        // A closing bracket with no open one is still emitted as an operator; it just leaves depth
        // at zero.
        if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
      }
      tokens_.push_back({Tok::kOp, line_, op, {}});
      p += op.size();
    }
  }

  Result<size_t> LexNumber(size_t p) {
    size_t s = p;
    // Underscores are allowed as separators after the first digit of a run, as in "1_000".
    auto digits = [&](auto pred) {
      size_t start = p;
      while (p < text_.size() && (pred(text_[p]) || (text_[p] == '_' && p > start))) ++p;
    };
    // A number right after "." is an index in a chain such as "x.0.1". Fraction and exponent
    // parsing is skipped there, so "0.1" after a dot stays int, ".", int.
    bool after_dot = s > 0 && text_[s - 1] == '.';
    // Prefixed integers "0x", "0o" and "0b" in either case. OR-ing with 0x20 lowercases the
    // letter. For example, "0x1F" accumulates 1 then 1*16 + 15 = 31.
    if (text_[p] == '0' && p + 1 < text_.size() &&
        std::strchr("xXoObB", text_[p + 1]) != nullptr && text_[p + 1] != '\0') {
      char base_char = static_cast<char>(text_[p + 1] | 0x20);
      int base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
      p += 2;
      std::int64_t v = 0;
      size_t start = p;
      while (p < text_.size() && (HexValue(text_[p]) >= 0 || text_[p] == '_')) {
        if (text_[p] != '_') {
          int d = HexValue(text_[p]);
          // A digit too large for the base ends the literal there, and what follows is lexed as a
          // new token.
          if (d >= base) break;
          if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) {
            return SyntaxError(name_, line_, "integer literal too large");
          }
        }
        ++p;
      }
      // A prefix with no digits after it, such as "0x" alone, is an error.
      if (p == start) return SyntaxError(name_, line_, "bad integer literal");
      tokens_.push_back({Tok::kInt, line_, text_.substr(s, p - s), Value(v)});
      return p;
    }
    digits(IsDigit);
    bool is_float = false;
    if (!after_dot) {
      // A fraction needs a digit after the dot, so "1.foo" stays int 1 followed by ".foo" as a
      // postfix.
      if (p + 1 < text_.size() && text_[p] == '.' && IsDigit(text_[p + 1])) {
        is_float = true;
        ++p;
        digits(IsDigit);
      }
      if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
        size_t q = p + 1;
        if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
        // An exponent needs digits, so "1e" stays int 1 followed by the name "e".
        if (q < text_.size() && IsDigit(text_[q])) {
          is_float = true;
          p = q;
          digits(IsDigit);
        }
      }
    }
    std::string lit;
    for (size_t i = s; i < p; ++i) {
      if (text_[i] != '_') lit += text_[i];
    }
    if (is_float) {
      tokens_.push_back({Tok::kFloat, line_, lit, Value(std::strtod(lit.c_str(), nullptr))});
    } else {
      // The underscore-free digits are accumulated with overflow checks. 9223372036854775807 is
      // the largest literal accepted, and one more fails.
      std::int64_t v = 0;
      for (char d : lit) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d - '0', &v)) {
          return SyntaxError(name_, line_, "integer literal too large");
        }
      }
      tokens_.push_back({Tok::kInt, line_, lit, Value(v)});
    }
    return p;
  }

  Result<size_t> LexString(size_t p) {
    // Either quote opens a string, and only the same quote closes it. The token takes the line
    // where the string starts, even when it spans several lines.
    char q = text_[p++];
    int start_line = line_;
    std::string out;
    while (true) {
      if (p >= text_.size()) return SyntaxError(name_, start_line, "unterminated string");
      char c = text_[p++];
      if (c == q) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= text_.size()) return SyntaxError(name_, start_line, "unterminated string");
      char e = text_[p++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        // A backslash before a newline joins the lines and adds nothing to the string.
        case '\n': ++line_; break;
        case 'x':
        case 'u':
        case 'U': {
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t cp = 0;
          for (int i = 0; i < n; ++i) {
            if (p >= text_.size() || HexValue(text_[p]) < 0) {
              return SyntaxError(name_, line_, fmt::format("truncated \\{} escape", e));
            }
            cp = cp * 16 + static_cast<std::uint32_t>(HexValue(text_[p++]));
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return SyntaxError(name_, line_, "escape is not a valid character");
          }
          AppendUtf8(out, cp);
          break;
        }
        // Any other escape is kept verbatim, backslash included, so "\d" stays two characters.
        default:
          out += '\\';
          out += e;
          if (e == '\n') ++line_;
      }
    }
    tokens_.push_back({Tok::kString, start_line, std::move(out), {}});
    return p;
  }

  std::string_view name_;
  std::string text_;
  std::vector<Token> tokens_;
  int line_ = 1;
};

// Recursive descent over the token list. Statements go through Subparse, which loops until an
// expected end tag, and expressions descend from ParseTuple to ParsePrimary. out_ collects the
// result plus a block-name map and the extends flag. depth_ is shared by the statement and
// expression recursion, so nesting of either kind counts against the same limit.
class Parser {
 public:
  Parser(std::string name, std::vector<Token> tokens, const Registry& reg)
      : tokens_(std::move(tokens)), reg_(reg) {
    out_ = std::make_shared<Compiled>();
    out_->name = std::move(name);
  }

  Result<std::shared_ptr<const Compiled>> Run() {
    std::string stop;
    auto body = Subparse({}, &stop);
    if (!body) return std::unexpected(body.error());
    out_->body = std::move(*body);
    return std::shared_ptr<const Compiled>(std::move(out_));
  }

 private:
  const Token& Cur() const { return tokens_[pos_]; }
  // Clamps to the last token, which is always kEof, so lookahead past the end is harmless.
  const Token& Peek(size_t n = 1) const {
    return tokens_[std::min(pos_ + n, tokens_.size() - 1)];
  }
  void Next() {
    // Never moves past kEof, so Cur() always refers to a valid token.
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  bool IsOp(std::string_view op) const { return Cur().type == Tok::kOp && Cur().text == op; }
  bool IsName(std::string_view n) const { return Cur().type == Tok::kName && Cur().text == n; }
  bool SkipOp(std::string_view op) {
    if (!IsOp(op)) return false;
    Next();
    return true;
  }
  bool SkipName(std::string_view n) {
    if (!IsName(n)) return false;
    Next();
    return true;
  }

  // Errors take the line of the current token, which is where parsing could not continue.
  std::unexpected<Error> Err(std::string msg) const {
    return SyntaxError(out_->name, Cur().line, std::move(msg));
  }
  // Names the token kind for tags and text, but quotes the text itself for names, numbers and
  // operators.
  std::string Describe(const Token& t) const {
    switch (t.type) {
      case Tok::kData: return "text";
      case Tok::kVarBegin: return "'{{'";
      case Tok::kVarEnd: return "'}}'";
      case Tok::kBlockBegin: return "'{%'";
      case Tok::kBlockEnd: return "'%}'";
      case Tok::kEof: return "end of template";
      case Tok::kString: return "string";
      default: return "'" + t.text + "'";
    }
  }
  std::unexpected<Error> Unexpected(std::string_view expected) const {
    return Err(fmt::format("unexpected {}, expected {}", Describe(Cur()), expected));
  }
  Result<void> ExpectOp(std::string_view op) {
    if (!SkipOp(op)) return Unexpected(fmt::format("'{}'", op));
    return {};
  }
  Result<void> ExpectBlockEnd() {
    if (Cur().type != Tok::kBlockEnd) return Unexpected("end of statement block");
    Next();
    return {};
  }
  Result<std::string> ExpectName() {
    if (Cur().type != Tok::kName) return Unexpected("a name");
    std::string n = Cur().text;
    Next();
    return n;
  }

  // Raises the shared depth on entry and lowers it on every exit path, including the early error
  // returns.
  struct DepthGuard {
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };

  ExprPtr MakeExpr(ExprKind k, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line;
    return e;
  }
  NodePtr MakeNode(NodeKind k, int line) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->line = line;
    return n;
  }

  // Parses statements until a block tag named in `end` (left unconsumed,
  // its name in *stop) or the end of the template (only when `end` is empty).
  Result<Body> Subparse(const std::set<std::string_view>& end, std::string* stop) {
    DepthGuard g(depth_);
    if (depth_ > kMaxNesting) return Err("statements nested too deeply");
    Body body;
    while (true) {
      const Token& t = Cur();
      switch (t.type) {
        case Tok::kEof:
          if (!end.empty()) {
            std::string want;
            // Lists the expected tags in set order, for example "'elif' or 'else' or 'endif'".
            for (std::string_view e : end) want += (want.empty() ? "'" : " or '") + std::string(e) + "'";
            return Err(fmt::format("unexpected end of template, expected {}", want));
          }
          return body;
        case Tok::kData: {
          auto n = MakeNode(NodeKind::kText, t.line);
          n->text = t.text;
          body.push_back(std::move(n));
          Next();
          break;
        }
        case Tok::kVarBegin: {
          int line = t.line;
          Next();
          auto e = ParseTuple(true);
          if (!e) return std::unexpected(e.error());
          if (Cur().type != Tok::kVarEnd) return Unexpected("end of print statement");
          Next();
          auto n = MakeNode(NodeKind::kOutput, line);
          n->expr = std::move(*e);
          body.push_back(std::move(n));
          break;
        }
        case Tok::kBlockBegin: {
          Next();
          if (Cur().type != Tok::kName) return Unexpected("a statement name");
          // The end tag's name stays as the current token. Each caller then steps over it with
          // Next and checks for "%}" or any trailing parts itself.
          if (end.contains(Cur().text)) {
            *stop = Cur().text;
            return body;
          }
          auto n = ParseStatement();
          if (!n) return std::unexpected(n.error());
          // A null statement result adds nothing to the body.
          if (*n) body.push_back(std::move(*n));
          break;
        }
        default: return Unexpected("text or a tag");
      }
    }
  }

  // Consumes "{% endtag [name] %}" when the closing tag is the one expected.
  Result<void> EndTag(std::string_view name_after = {}) {
    // On entry the current token is the end tag's name, which Subparse left unconsumed.
    Next();  // the end tag's name
    // An optional repeated name, as in "{% endblock content %}", must match the opening tag's
    // name.
    if (!name_after.empty() && Cur().type == Tok::kName) {
      if (Cur().text != name_after) {
        return Err(fmt::format("end tag names '{}', expected '{}'", Cur().text, name_after));
      }
      Next();
    }
    return ExpectBlockEnd();
  }

  Result<NodePtr> ParseStatement() {
    const std::string& word = Cur().text;
    int line = Cur().line;
    // Dispatches on the word after "{%". Each handler starts with that word as the current token.
    if (word == "if") return ParseIf(line);
    if (word == "for") return ParseFor(line);
    if (word == "set") return ParseSet(line);
    if (word == "include") return ParseInclude(line);
    if (word == "extends") return ParseExtends(line);
    if (word == "block") return ParseBlock(line);
    if (word == "macro") return ParseMacro(line);
    if (word == "import") return ParseImport(line);
    if (word == "from") return ParseFromImport(line);
    if (word == "with") return ParseWith(line);
    if (word == "filter") return ParseFilterBlock(line);
    if (word == "call") return ParseCallBlock(line);
    static const std::set<std::string_view> kEnds = {
        "endif", "elif", "else", "endfor", "endset", "endblock", "endmacro", "endwith", "endraw", "endfilter", "endcall"};
    // Stray end tags get their own message, distinct from an unknown tag name.
    if (kEnds.contains(word)) return Err(fmt::format("unexpected '{}'", word));
    return Err(fmt::format("unknown tag '{}'", word));
  }

  // Each elif goes round the loop again, adding one (condition, body) branch. The Next after
  // Subparse steps over the elif, else or endif name.
  Result<NodePtr> ParseIf(int line) {
    auto n = MakeNode(NodeKind::kIf, line);
    Next();
    while (true) {
      auto cond = ParseTuple(false);
      if (!cond) return std::unexpected(cond.error());
      if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
      std::string stop;
      auto body = Subparse({"elif", "else", "endif"}, &stop);
      if (!body) return std::unexpected(body.error());
      n->branches.emplace_back(std::move(*cond), std::move(*body));
      Next();
      if (stop == "elif") continue;
      if (stop == "else") {
        if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
        auto eb = Subparse({"endif"}, &stop);
        if (!eb) return std::unexpected(eb.error());
        n->else_body = std::move(*eb);
        Next();
      }
      // Closes the endif tag, whether it was reached directly or after an else body.
      if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
      return n;
    }
  }

  // Names on the left of `=` or `in`: "a" or "a, b" or "(a, b)".
  Result<std::vector<std::string>> ParseTargets() {
    // Accepts "a", "a, b", "(a, b)" and a trailing comma as in "a,". The constants true, false and
    // none are rejected in both spellings.
    std::vector<std::string> out;
    bool paren = SkipOp("(");
    while (true) {
      auto n = ExpectName();
      if (!n) return std::unexpected(n.error());
      if (*n == "true" || *n == "false" || *n == "none" || *n == "True" || *n == "False" ||
          *n == "None") {
        return Err(fmt::format("cannot assign to '{}'", *n));
      }
      out.push_back(std::move(*n));
      if (!SkipOp(",")) break;
      if (Cur().type != Tok::kName) break;
    }
    if (paren) {
      if (auto r = ExpectOp(")"); !r) return std::unexpected(r.error());
    }
    // A dotted target such as "a.b" is refused here rather than being parsed as an expression.
    if (IsOp(".")) return Err("assignment to attributes is not supported");
    return out;
  }

  Result<NodePtr> ParseFor(int line) {
    auto n = MakeNode(NodeKind::kFor, line);
    Next();
    auto targets = ParseTargets();
    if (!targets) return std::unexpected(targets.error());
    n->targets = std::move(*targets);
    if (!SkipName("in")) return Unexpected("'in'");
    // With with_cond false, the "if" in "for x in items if x" starts the loop filter below instead
    // of a conditional expression.
    auto iter = ParseTuple(false, /*with_cond=*/false);
    if (!iter) return std::unexpected(iter.error());
    n->expr = std::move(*iter);
    if (SkipName("if")) {
      auto c = ParseExpression();
      if (!c) return std::unexpected(c.error());
      n->cond = std::move(*c);
    }
    // Only the word is checked; a loop marked recursive is rejected.
    if (IsName("recursive")) return Err("recursive loops are not supported");
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    std::string stop;
    auto body = Subparse({"else", "endfor"}, &stop);
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    Next();
    if (stop == "else") {
      if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
      auto eb = Subparse({"endfor"}, &stop);
      if (!eb) return std::unexpected(eb.error());
      n->else_body = std::move(*eb);
      Next();
    }
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    return n;
  }

  Result<NodePtr> ParseSet(int line) {
    Next();
    auto targets = ParseTargets();
    if (!targets) return std::unexpected(targets.error());
    // "set x = expr" is a single statement. Without "=" it is the block form, whose rendered body
    // is assigned to the one target.
    if (SkipOp("=")) {
      auto n = MakeNode(NodeKind::kSet, line);
      n->targets = std::move(*targets);
      auto e = ParseTuple(true);
      if (!e) return std::unexpected(e.error());
      n->expr = std::move(*e);
      if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
      return n;
    }
    // The block form only assigns to one name, so "set a, b" must be followed by "=".
    if (targets->size() != 1) return Unexpected("'='");
    auto n = MakeNode(NodeKind::kSetBlock, line);
    n->targets = std::move(*targets);
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    std::string stop;
    auto body = Subparse({"endset"}, &stop);
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    if (auto r = EndTag(); !r) return std::unexpected(r.error());
    return n;
  }

  // "with context" / "without context" after include and import.
  void ParseContextModifier(Node& n, bool fallback) {
    n.with_context = fallback;
    if ((IsName("with") || IsName("without")) && Peek().type == Tok::kName &&
        Peek().text == "context") {
      n.with_context = IsName("with");
      Next();
      Next();
    }
  }

  Result<NodePtr> ParseInclude(int line) {
    auto n = MakeNode(NodeKind::kInclude, line);
    Next();
    auto e = ParseExpression();
    if (!e) return std::unexpected(e.error());
    n->expr = std::move(*e);
    // "ignore missing" is recognized only as this exact two-word sequence.
    if (IsName("ignore") && Peek().type == Tok::kName && Peek().text == "missing") {
      n->ignore_missing = true;
      Next();
      Next();
    }
    ParseContextModifier(*n, true);
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    return n;
  }

  Result<NodePtr> ParseExtends(int line) {
    auto n = MakeNode(NodeKind::kExtends, line);
    Next();
    auto e = ParseExpression();
    if (!e) return std::unexpected(e.error());
    n->expr = std::move(*e);
    // Recorded on the compiled template so that the extends tag is known without walking the tree.
    out_->has_extends = true;
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    return n;
  }

  Result<NodePtr> ParseBlock(int line) {
    auto n = MakeNode(NodeKind::kBlock, line);
    Next();
    auto name = ExpectName();
    if (!name) return std::unexpected(name.error());
    n->name = std::move(*name);
    if (SkipName("scoped")) n->scoped = true;
    if (IsName("required")) return Err("required blocks are not supported");
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    // Checked before parsing the body, using the block tag's own line, so the error points at the
    // second definition.
    if (out_->blocks.contains(n->name)) {
      return SyntaxError(out_->name, line, fmt::format("block '{}' defined twice", n->name));
    }
    std::string stop;
    auto body = Subparse({"endblock"}, &stop);
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    if (auto r = EndTag(n->name); !r) return std::unexpected(r.error());
    // The map keeps a raw pointer to the node. Moving the owning pointer into a body does not move
    // the node, so the address stays valid as long as the tree does.
    out_->blocks[n->name] = n.get();
    return n;
  }

  Result<NodePtr> ParseMacro(int line) {
    auto n = MakeNode(NodeKind::kMacro, line);
    Next();
    auto name = ExpectName();
    if (!name) return std::unexpected(name.error());
    n->name = std::move(*name);
    if (auto r = ExpectOp("("); !r) return std::unexpected(r.error());
    if (auto r = ParseParams(*n); !r) return std::unexpected(r.error());
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    std::string stop;
    // While the body parses, ParsePrimary marks this node when it sees varargs, kwargs or caller.
    // The pop happens before the error check so the stack stays balanced on failure.
    macros_.push_back(n.get());
    auto body = Subparse({"endmacro"}, &stop);
    macros_.pop_back();
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    if (auto r = EndTag(n->name); !r) return std::unexpected(r.error());
    return n;
  }

  // "a, b=1)" of a macro or call block; the "(" is already read.
  Result<void> ParseParams(Node& n) {
    // Commas separate parameters, and a trailing comma before ")" is allowed. Once one parameter
    // has a default, every later one must have one too.
    while (!IsOp(")")) {
      if (!n.params.empty()) {
        if (auto r = ExpectOp(","); !r) return std::unexpected(r.error());
        if (IsOp(")")) break;
      }
      auto pname = ExpectName();
      if (!pname) return std::unexpected(pname.error());
      Param p{std::move(*pname), nullptr};
      if (SkipOp("=")) {
        auto d = ParseExpression();
        if (!d) return std::unexpected(d.error());
        p.fallback = std::move(*d);
      } else if (!n.params.empty() && n.params.back().fallback) {
        return Err("non-default argument follows default argument");
      }
      n.params.push_back(std::move(p));
    }
    // Consumes the closing ")".
    Next();
    return {};
  }

  // {% call(params) macro(args) %}body{% endcall %}: the body becomes the
  // macro `caller` inside the called macro.
  Result<NodePtr> ParseCallBlock(int line) {
    auto n = MakeNode(NodeKind::kCallBlock, line);
    // The body is parsed as a macro named "caller", so uses of varargs, kwargs or caller inside it
    // mark this node too.
    n->name = "caller";
    Next();
    if (IsOp("(")) {
      Next();
      if (auto r = ParseParams(*n); !r) return std::unexpected(r.error());
    }
    auto call = ParseExpression();
    if (!call) return std::unexpected(call.error());
    // After "call", only a call expression is accepted, such as "m(1)".
    if ((*call)->kind != ExprKind::kCall) return Err("expected a macro call after 'call'");
    n->expr = std::move(*call);
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    std::string stop;
    macros_.push_back(n.get());
    auto body = Subparse({"endcall"}, &stop);
    macros_.pop_back();
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    if (auto r = EndTag(); !r) return std::unexpected(r.error());
    return n;
  }

  Result<NodePtr> ParseImport(int line) {
    auto n = MakeNode(NodeKind::kImport, line);
    Next();
    auto e = ParseExpression();
    if (!e) return std::unexpected(e.error());
    n->expr = std::move(*e);
    if (!SkipName("as")) return Unexpected("'as'");
    auto alias = ExpectName();
    if (!alias) return std::unexpected(alias.error());
    n->name = std::move(*alias);
    ParseContextModifier(*n, false);
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    return n;
  }

  Result<NodePtr> ParseFromImport(int line) {
    auto n = MakeNode(NodeKind::kFromImport, line);
    Next();
    auto e = ParseExpression();
    if (!e) return std::unexpected(e.error());
    n->expr = std::move(*e);
    if (!SkipName("import")) return Unexpected("'import'");
    // The name list stops at "with context" or "without context", which ParseContextModifier then
    // consumes.
    while (true) {
      if ((IsName("with") || IsName("without")) && Peek().type == Tok::kName &&
          Peek().text == "context") {
        break;
      }
      auto name = ExpectName();
      if (!name) return std::unexpected(name.error());
      // Without "as", an imported name is bound under its own name.
      std::string alias = *name;
      if (SkipName("as")) {
        auto a = ExpectName();
        if (!a) return std::unexpected(a.error());
        alias = std::move(*a);
      }
      n->imports.emplace_back(std::move(*name), std::move(alias));
      if (!SkipOp(",")) break;
    }
    if (n->imports.empty()) return Unexpected("a name");
    ParseContextModifier(*n, false);
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    return n;
  }

  // {% filter f(args)|g %}body{% endfilter %}: the filters get the rendered
  // body as their input, held in a variable no template can name.
  Result<NodePtr> ParseFilterBlock(int line) {
    auto n = MakeNode(NodeKind::kFilterBlock, line);
    Next();
    auto input = MakeExpr(ExprKind::kName, line);
    // The filter chain is built around a placeholder name expression, so the block's rendered body
    // enters as the first filter's input.
    auto first = ParseOneFilter(std::move(input), line);
    if (!first) return std::unexpected(first.error());
    auto chain = ParseFilterExpr(std::move(*first));
    if (!chain) return std::unexpected(chain.error());
    n->expr = std::move(*chain);
    if (auto r = ExpectBlockEnd(); !r) return std::unexpected(r.error());
    std::string stop;
    auto body = Subparse({"endfilter"}, &stop);
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    if (auto r = EndTag(); !r) return std::unexpected(r.error());
    return n;
  }

  Result<NodePtr> ParseWith(int line) {
    auto n = MakeNode(NodeKind::kWith, line);
    Next();
    // Reads "name = expr" pairs, separated by commas, up to "%}". targets and values stay
    // parallel, one entry per pair.
    while (Cur().type != Tok::kBlockEnd) {
      if (!n->targets.empty()) {
        if (auto r = ExpectOp(","); !r) return std::unexpected(r.error());
      }
      auto name = ExpectName();
      if (!name) return std::unexpected(name.error());
      if (auto r = ExpectOp("="); !r) return std::unexpected(r.error());
      auto e = ParseExpression();
      if (!e) return std::unexpected(e.error());
      n->targets.push_back(std::move(*name));
      n->values.push_back(std::move(*e));
    }
    Next();
    std::string stop;
    auto body = Subparse({"endwith"}, &stop);
    if (!body) return std::unexpected(body.error());
    n->body = std::move(*body);
    if (auto r = EndTag(); !r) return std::unexpected(r.error());
    return n;
  }

  // ---- expressions ----

  // An expression or a bare tuple "a, b".
  Result<ExprPtr> ParseTuple(bool allow_empty_end, bool with_cond = true) {
    (void)allow_empty_end;
    // A single expression without a comma is returned as is. "a, b" becomes a kTuple, and a
    // trailing comma before the tag end, ")" or "if" ends it, so "a," is a one-item tuple.
    int line = Cur().line;
    auto first = with_cond ? ParseExpression() : ParseOr();
    if (!first) return first;
    if (!IsOp(",")) return first;
    auto t = MakeExpr(ExprKind::kTuple, line);
    t->items.push_back(std::move(*first));
    while (SkipOp(",")) {
      if (Cur().type == Tok::kBlockEnd || Cur().type == Tok::kVarEnd || IsOp(")") ||
          IsName("if")) {
        break;
      }
      auto e = with_cond ? ParseExpression() : ParseOr();
      if (!e) return e;
      t->items.push_back(std::move(*e));
    }
    return t;
  }

  Result<ExprPtr> ParseExpression() {
    DepthGuard g(depth_);
    if (depth_ > kMaxNesting) return Err("expression nested too deeply");
    auto e = ParseOr();
    if (!e) return e;
    // "x if c else y" becomes a kCond with a as the condition, b as the true value and c as the
    // else value, which stays empty when there is no else. The loop lets "x if c1 if c2" wrap
    // again.
    while (IsName("if")) {
      int line = Cur().line;
      Next();
      auto cond = ParseOr();
      if (!cond) return cond;
      auto c = MakeExpr(ExprKind::kCond, line);
      c->a = std::move(*cond);
      c->b = std::move(*e);
      if (SkipName("else")) {
        auto other = ParseExpression();
        if (!other) return other;
        c->c = std::move(*other);
      }
      e = std::move(c);
    }
    return e;
  }

  // Left-associative: "a or b or c" becomes (a or b) or c. "and" binds tighter, being parsed one
  // level down.
  Result<ExprPtr> ParseOr() {
    auto left = ParseAnd();
    if (!left) return left;
    while (IsName("or")) {
      int line = Cur().line;
      Next();
      auto right = ParseAnd();
      if (!right) return right;
      auto n = MakeExpr(ExprKind::kOr, line);
      n->a = std::move(*left);
      n->b = std::move(*right);
      left = std::move(n);
    }
    return left;
  }

  Result<ExprPtr> ParseAnd() {
    auto left = ParseNot();
    if (!left) return left;
    while (IsName("and")) {
      int line = Cur().line;
      Next();
      auto right = ParseNot();
      if (!right) return right;
      auto n = MakeExpr(ExprKind::kAnd, line);
      n->a = std::move(*left);
      n->b = std::move(*right);
      left = std::move(n);
    }
    return left;
  }

  Result<ExprPtr> ParseNot() {
    // Guarded separately because "not not not ..." recurses here without passing through
    // ParseExpression.
    if (IsName("not")) {
      DepthGuard g(depth_);
      if (depth_ > kMaxNesting) return Err("expression nested too deeply");
      int line = Cur().line;
      Next();
      auto inner = ParseNot();
      if (!inner) return inner;
      auto n = MakeExpr(ExprKind::kNot, line);
      n->a = std::move(*inner);
      return n;
    }
    return ParseCompare();
  }

  // A chain such as "a < b <= c" builds one kCompare node with a as its first operand, ops [<, <=]
  // and items [b, c]. A lone operand is returned unchanged.
  Result<ExprPtr> ParseCompare() {
    int line = Cur().line;
    auto left = ParseMath1();
    if (!left) return left;
    ExprPtr cmp;
    while (true) {
      Op op;
      if (IsOp("==")) op = Op::kEq;
      else if (IsOp("!=")) op = Op::kNe;
      else if (IsOp("<")) op = Op::kLt;
      else if (IsOp("<=")) op = Op::kLe;
      else if (IsOp(">")) op = Op::kGt;
      else if (IsOp(">=")) op = Op::kGe;
      else if (IsName("in")) op = Op::kIn;
      else if (IsName("not") && Peek().type == Tok::kName && Peek().text == "in") {
        op = Op::kNotIn;
        // "not in" is two tokens; this Next skips "not" and the shared Next below skips "in".
        Next();
      } else {
        break;
      }
      Next();
      auto right = ParseMath1();
      if (!right) return right;
      if (!cmp) {
        cmp = MakeExpr(ExprKind::kCompare, line);
        cmp->a = std::move(*left);
      }
      cmp->ops.push_back(op);
      cmp->items.push_back(std::move(*right));
    }
    if (cmp) return cmp;
    return left;
  }

  Result<ExprPtr> Binary(ExprPtr left, Op op, ExprPtr right, int line) {
    auto n = MakeExpr(ExprKind::kBinary, line);
    n->op = op;
    n->a = std::move(left);
    n->b = std::move(right);
    return n;
  }

  // The precedence order runs from here down: + and -, then ~, then *, /, // and %, then **, then
  // unary operators. So "a ~ b + c" parses as (a ~ b) + c.
  Result<ExprPtr> ParseMath1() {
    auto left = ParseConcat();
    if (!left) return left;
    while (IsOp("+") || IsOp("-")) {
      Op op = IsOp("+") ? Op::kAdd : Op::kSub;
      int line = Cur().line;
      Next();
      auto right = ParseConcat();
      if (!right) return right;
      left = Binary(std::move(*left), op, std::move(*right), line);
    }
    return left;
  }

  // A run such as "a ~ b ~ c" becomes one kConcat node listing all operands, not nested binary
  // nodes.
  Result<ExprPtr> ParseConcat() {
    int line = Cur().line;
    auto left = ParseMath2();
    if (!left) return left;
    if (!IsOp("~")) return left;
    auto n = MakeExpr(ExprKind::kConcat, line);
    n->items.push_back(std::move(*left));
    while (SkipOp("~")) {
      auto right = ParseMath2();
      if (!right) return right;
      n->items.push_back(std::move(*right));
    }
    return n;
  }

  Result<ExprPtr> ParseMath2() {
    auto left = ParsePow();
    if (!left) return left;
    while (true) {
      Op op;
      if (IsOp("*")) op = Op::kMul;
      else if (IsOp("/")) op = Op::kDiv;
      else if (IsOp("//")) op = Op::kFloorDiv;
      else if (IsOp("%")) op = Op::kMod;
      else break;
      int line = Cur().line;
      Next();
      auto right = ParsePow();
      if (!right) return right;
      left = Binary(std::move(*left), op, std::move(*right), line);
    }
    return left;
  }

  // Left-associative, so 2 ** 3 ** 2 parses as (2 ** 3) ** 2, which is 64.
  Result<ExprPtr> ParsePow() {
    auto left = ParseUnary(true);
    if (!left) return left;
    while (IsOp("**")) {
      int line = Cur().line;
      Next();
      auto right = ParseUnary(true);
      if (!right) return right;
      left = Binary(std::move(*left), Op::kPow, std::move(*right), line);
    }
    return left;
  }

  // The operand of a unary sign is parsed without filters, and the filters are applied after the
  // sign. So "-x|abs" means abs(-x).
  Result<ExprPtr> ParseUnary(bool with_filter) {
    DepthGuard g(depth_);
    if (depth_ > kMaxNesting) return Err("expression nested too deeply");
    int line = Cur().line;
    Result<ExprPtr> node;
    // Signs can stack, as in "--x", through the recursive call; each level counts against the
    // depth limit.
    if (IsOp("-") || IsOp("+")) {
      bool neg = IsOp("-");
      Next();
      auto inner = ParseUnary(false);
      if (!inner) return inner;
      auto n = MakeExpr(neg ? ExprKind::kNeg : ExprKind::kPos, line);
      n->a = std::move(*inner);
      node = std::move(n);
    } else {
      node = ParsePrimary();
      if (!node) return node;
    }
    node = ParsePostfix(std::move(*node));
    if (!node) return node;
    if (with_filter) node = ParseFilterExpr(std::move(*node));
    return node;
  }

  Result<ExprPtr> ParsePrimary() {
    const Token& t = Cur();
    int line = t.line;
    switch (t.type) {
      case Tok::kName: {
        std::string n = t.text;
        Next();
        if (n == "true" || n == "True") return Literal(Value(true), line);
        if (n == "false" || n == "False") return Literal(Value(false), line);
        if (n == "none" || n == "None") return Literal(Value(), line);
        // Marks every enclosing macro or call block, not only the innermost, when one of the
        // special names is used.
        for (Node* m : macros_) {
          m->uses_varargs = m->uses_varargs || n == "varargs";
          m->uses_kwargs = m->uses_kwargs || n == "kwargs";
          m->uses_caller = m->uses_caller || n == "caller";
        }
        auto e = MakeExpr(ExprKind::kName, line);
        e->name = std::move(n);
        return e;
      }
      case Tok::kString: {
        std::string s;
        // Adjacent string literals join into one, so 'a' "b" gives "ab".
        while (Cur().type == Tok::kString) {
          s += Cur().text;
          Next();
        }
        return Literal(Value(std::move(s)), line);
      }
      case Tok::kInt:
      case Tok::kFloat: {
        Value v = t.number;
        Next();
        return Literal(std::move(v), line);
      }
      case Tok::kOp:
        if (t.text == "(") {
          Next();
          // "()" is the empty tuple.
          if (SkipOp(")")) return MakeExpr(ExprKind::kTuple, line);
          auto e = ParseExpression();
          if (!e) return e;
          // A comma inside parentheses makes a tuple, so "(a,)" has one item, while "(a)" is just
          // a.
          if (IsOp(",")) {
            auto tup = MakeExpr(ExprKind::kTuple, line);
            tup->items.push_back(std::move(*e));
            while (SkipOp(",")) {
              if (IsOp(")")) break;
              auto item = ParseExpression();
              if (!item) return item;
              tup->items.push_back(std::move(*item));
            }
            e = std::move(tup);
          }
          if (auto r = ExpectOp(")"); !r) return std::unexpected(r.error());
          return e;
        }
        if (t.text == "[") {
          Next();
          auto list = MakeExpr(ExprKind::kList, line);
          // Items are separated by commas, and a trailing comma before "]" is allowed. The Next
          // after the loop consumes the "]".
          while (!IsOp("]")) {
            if (!list->items.empty()) {
              if (auto r = ExpectOp(","); !r) return std::unexpected(r.error());
              if (IsOp("]")) break;
            }
            auto item = ParseExpression();
            if (!item) return item;
            list->items.push_back(std::move(*item));
          }
          Next();
          return list;
        }
        if (t.text == "{") {
          Next();
          auto dict = MakeExpr(ExprKind::kDict, line);
          while (!IsOp("}")) {
            if (!dict->items.empty()) {
              if (auto r = ExpectOp(","); !r) return std::unexpected(r.error());
              if (IsOp("}")) break;
            }
            auto key = ParseExpression();
            if (!key) return key;
            if (auto r = ExpectOp(":"); !r) return std::unexpected(r.error());
            auto value = ParseExpression();
            if (!value) return value;
            // Dict entries are stored flat, alternating key and value, so items holds twice as
            // many entries as the dict has pairs.
            dict->items.push_back(std::move(*key));
            dict->items.push_back(std::move(*value));
          }
          Next();
          return dict;
        }
        break;
      default: break;
    }
    return Unexpected("an expression");
  }

  ExprPtr Literal(Value v, int line) {
    auto e = MakeExpr(ExprKind::kLiteral, line);
    e->literal = std::move(v);
    return e;
  }

  Result<ExprPtr> ParsePostfix(ExprPtr node) {
    while (true) {
      int line = Cur().line;
      // ".name" is attribute access. ".0" is an item lookup with an integer literal, which the
      // lexer keeps as a separate int after a dot.
      if (IsOp(".")) {
        Next();
        if (Cur().type == Tok::kName) {
          auto a = MakeExpr(ExprKind::kAttr, line);
          a->a = std::move(node);
          a->name = Cur().text;
          Next();
          node = std::move(a);
        } else if (Cur().type == Tok::kInt) {
          auto a = MakeExpr(ExprKind::kItem, line);
          a->a = std::move(node);
          a->b = Literal(Cur().number, line);
          Next();
          node = std::move(a);
        } else {
          return Unexpected("an attribute name");
        }
      } else if (IsOp("[")) {
        Next();
        auto sub = ParseSubscript(std::move(node), line);
        if (!sub) return sub;
        node = std::move(*sub);
      } else if (IsOp("(")) {
        auto call = ParseCall(std::move(node), line);
        if (!call) return call;
        node = std::move(*call);
      } else {
        return node;
      }
    }
  }

  // parts holds up to three expressions, with each ":" moving to the next slot. "x[1:]" fills only
  // slot 0, and "x[::2]" only slot 2. A slice always stores all three slots, leaving omitted ones
  // null.
  Result<ExprPtr> ParseSubscript(ExprPtr target, int line) {
    ExprPtr parts[3];
    int part = 0;
    bool slice = false;
    while (true) {
      if (IsOp(":")) {
        slice = true;
        // A third colon would need a fourth slot, so it is rejected.
        if (++part > 2) return Unexpected("']'");
        Next();
        continue;
      }
      if (IsOp("]")) break;
      // Two expressions in one slot, as in "x[a b]", are an error.
      if (parts[part]) return Unexpected("']'");
      auto e = ParseExpression();
      if (!e) return e;
      parts[part] = std::move(*e);
    }
    Next();
    if (!slice) {
      if (!parts[0]) return Err("empty subscript");
      auto n = MakeExpr(ExprKind::kItem, line);
      n->a = std::move(target);
      n->b = std::move(parts[0]);
      return n;
    }
    auto n = MakeExpr(ExprKind::kSlice, line);
    n->a = std::move(target);
    for (auto& p : parts) n->items.push_back(std::move(p));
    return n;
  }

  // Expects the current token to be "(" and consumes through ")". A name followed by "=" starts a
  // keyword argument. Positional arguments after a keyword argument are rejected, and a trailing
  // comma is allowed.
  Result<void> ParseArgs(Expr& call) {
    if (auto r = ExpectOp("("); !r) return r;
    while (!IsOp(")")) {
      if (!call.items.empty() || !call.kwargs.empty()) {
        if (auto r = ExpectOp(","); !r) return r;
        if (IsOp(")")) break;
      }
      if (IsOp("*") || IsOp("**")) return Err("argument unpacking is not supported");
      if (Cur().type == Tok::kName && Peek().type == Tok::kOp && Peek().text == "=") {
        std::string key = Cur().text;
        Next();
        Next();
        auto v = ParseExpression();
        if (!v) return std::unexpected(v.error());
        call.kwargs.emplace_back(std::move(key), std::move(*v));
      } else {
        if (!call.kwargs.empty()) return Err("positional argument follows keyword argument");
        auto v = ParseExpression();
        if (!v) return std::unexpected(v.error());
        call.items.push_back(std::move(*v));
      }
    }
    Next();
    return {};
  }

  Result<ExprPtr> ParseCall(ExprPtr target, int line) {
    // "super()" becomes a kSuper node with no target or arguments. The parsed call node is dropped
    // once its argument list is checked empty.
    bool is_super = target->kind == ExprKind::kName && target->name == "super";
    auto n = MakeExpr(ExprKind::kCall, line);
    n->a = std::move(target);
    if (auto r = ParseArgs(*n); !r) return std::unexpected(r.error());
    if (is_super) {
      if (!n->items.empty() || !n->kwargs.empty()) return Err("super() takes no arguments");
      return MakeExpr(ExprKind::kSuper, line);
    }
    return n;
  }

  // One "name(args)" applied to `node`; the "|" before it is already read.
  Result<ExprPtr> ParseOneFilter(ExprPtr node, int line) {
    // Dotted filter names are joined with ".", so "a.b" is looked up as one name.
    auto name = ExpectName();
    if (!name) return std::unexpected(name.error());
    while (IsOp(".")) {
      Next();
      auto more = ExpectName();
      if (!more) return std::unexpected(more.error());
      *name += "." + *more;
    }
    // Filters are resolved at parse time, so an unknown name fails here with the filter's line.
    // The stored pointer refers to the entry in the registry's map.
    auto it = reg_.filters.find(*name);
    if (it == reg_.filters.end()) {
      return SyntaxError(out_->name, line, fmt::format("no filter named '{}'", *name));
    }
    auto f = MakeExpr(ExprKind::kFilter, line);
    f->a = std::move(node);
    f->name = std::move(*name);
    f->builtin = &it->second;
    if (IsOp("(")) {
      if (auto r = ParseArgs(*f); !r) return std::unexpected(r.error());
    }
    return f;
  }

  Result<ExprPtr> ParseFilterExpr(ExprPtr node) {
    while (true) {
      int line = Cur().line;
      if (IsOp("|")) {
        Next();
        auto f = ParseOneFilter(std::move(node), line);
        if (!f) return f;
        node = std::move(*f);
      } else if (IsName("is")) {
        Next();
        bool negated = SkipName("not");
        auto name = ExpectName();
        if (!name) return std::unexpected(name.error());
        // "is none", "is true": the literals are test names here.
        auto it = reg_.tests.find(*name);
        if (it == reg_.tests.end()) {
          return SyntaxError(out_->name, line, fmt::format("no test named '{}'", *name));
        }
        auto t = MakeExpr(ExprKind::kTest, line);
        t->a = std::move(node);
        t->name = std::move(*name);
        t->negated = negated;
        t->builtin = &it->second;
        // A test takes arguments in parentheses, or a single primary with postfixes, as in "is
        // divisibleby 3". Keywords such as and, or and else are excluded, so "x is defined and y"
        // does not take "and" as an argument.
        if (IsOp("(")) {
          if (auto r = ParseArgs(*t); !r) return std::unexpected(r.error());
        } else if ((Cur().type == Tok::kName || Cur().type == Tok::kString ||
                    Cur().type == Tok::kInt || Cur().type == Tok::kFloat || IsOp("[") ||
                    IsOp("{")) &&
                   !IsName("else") && !IsName("or") && !IsName("and") && !IsName("is") &&
                   !IsName("if") && !IsName("in") && !IsName("not")) {
          auto arg = ParsePrimary();
          if (!arg) return arg;
          auto post = ParsePostfix(std::move(*arg));
          if (!post) return post;
          t->items.push_back(std::move(*post));
        }
        node = std::move(t);
      } else if (IsOp("(")) {
        auto call = ParseCall(std::move(node), line);
        if (!call) return call;
        node = std::move(*call);
      } else {
        return node;
      }
    }
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  const Registry& reg_;
  std::shared_ptr<Compiled> out_;
  int depth_ = 0;
  std::vector<Node*> macros_;  // the macros being parsed, innermost last
};

}  // namespace

// The whole template is lexed before parsing starts, so lexer errors are reported before any
// syntax error from the parser.
Result<std::shared_ptr<const Compiled>> Parse(std::string name, std::string_view source,
                                              const Registry& registry) {
  Lexer lexer(name, source);
  auto tokens = lexer.Run();
  if (!tokens) return std::unexpected(tokens.error());
  Parser parser(std::move(name), std::move(*tokens), registry);
  return parser.Run();
}

}  // namespace hx::tmpl::detail
