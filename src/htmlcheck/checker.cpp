#include "htmlcheck/checker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "htmlcheck/checker_config.h"
#include "htmlcheck/filter.h"
#include "htmlcheck/tags.h"
#include "htmlcheck/text_runs.h"
#include "logging.h"
#include "util/strings.h"

namespace hx {

using htmlcheck::CheckerBackend;
using htmlcheck::CheckerContext;
using htmlcheck::DecodedRune;
using htmlcheck::DecodeRune;
using htmlcheck::HTMLCheckerConfig;
using htmlcheck::MarkupData;
using htmlcheck::OutputFilter;
using htmlcheck::Rewriter;
using htmlcheck::RewriterServices;
using htmlcheck::RuneCount;
using htmlcheck::RunesToBytes;
using htmlcheck::Tag;
using htmlcheck::TagRegistry;
using htmlcheck::TagSet;
using htmlcheck::WordRun;
using htmlcheck::WordRunLength;
using htmlcheck::WordRunLengthAfterPrefix;

namespace {

enum State : int {
  kStateWhitespace = 0,
  kStateWord = 1,
  kStateAngle = 2,
  kStateTag = 3,
  kStateParen = 4,
  kStateQuote = 5,
  kStateNewline = 6,
};

// Insides longer than these are never offered to a rewriter nor taken as a
// tag: no real tag, address or user name comes near them, and the bound keeps
// the look-ahead of every bracket short.
constexpr std::size_t kMaxTagInside = 4096;
constexpr std::size_t kMaxParenInside = 1024;

// Text a rewriter gives back for another pass may itself be rewritten for
// another pass, and so on; a rewriter that keeps asking (or keeps growing its
// text) would never let the parser reach the caller's next byte. After this
// many passes, or this much text, without reading any of the caller's text,
// a result is written out as plain text instead.
constexpr int kMaxRescans = 256;
constexpr std::size_t kMaxRescanBytes = std::size_t{1} << 20;

constexpr std::size_t kNpos = std::string::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }
bool IsWhite(char c) { return IsBlank(c) || IsLineBreak(c) || c == '\f' || c == '\v'; }

// Unknown rewriter and filter names are reported once per process, not for
// every checker made. The link and emoticon rewriters are plugged in by the
// start-up code when they exist; until then their absence is no fault.
void ReportMissingOnce(const char* what, const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> seen;
  static const std::set<std::string, std::less<>> kPluggedLater = {
      "emoticon", "emoticon_tag", "email", "url", "postlink", "userlink", "spelling"};
  std::lock_guard lk(mu);
  if (!seen.insert(std::string(what) + ":" + name).second) return;
  if (std::string_view(what) == "rewriter" && kPluggedLater.contains(name)) {
    log::Debug("{} {} is not found", what, name);
  } else {
    log::Err("{} {} is not found", what, name);
  }
}

struct CountingRewriter {
  std::shared_ptr<const Rewriter> rewriter;
  int count = 0;
};

// Open balanced tags, with removal of the topmost occurrence of a tag in
// constant time: each tag kind keeps the positions of its live entries.
class TagStack {
 public:
  void Push(const Tag* t) {
    positions_[Slot(t)].push_back(entries_.size());
    entries_.push_back({t, true});
  }
  bool RemoveMostRecent(const Tag* t) {
    auto& p = positions_[Slot(t)];
    if (p.empty()) return false;
    entries_[p.back()].alive = false;
    p.pop_back();
    return true;
  }
  // Live entries, topmost first.
  template <class F>
  void PopAll(F&& f) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->alive) f(it->tag);
    }
    Clear();
  }
  void Clear() {
    entries_.clear();
    for (auto& p : positions_) p.clear();
  }

 private:
  struct Entry {
    const Tag* tag;
    bool alive;
  };
  static std::size_t Slot(const Tag* t) { return static_cast<std::size_t>(t->index) % kSlots; }
  static constexpr std::size_t kSlots = 128;
  std::vector<Entry> entries_;
  std::array<std::vector<std::size_t>, kSlots> positions_;
};

}  // namespace

struct HTMLChecker::Impl final : public CheckerBackend, public RewriterServices {
  CheckerContext cctx;
  const HTMLCheckerConfig* config = nullptr;
  const TagRegistry* tags = &TagRegistry::Global();
  TagSet tag_set;
  std::vector<bool> disallowed;  // by tag index

  bool started = false;
  bool finished = false;
  int state = kStateWhitespace;
  int columns = 0;
  int lines = 0;
  int no_break_count = 0;
  bool trigger_wbr = false;
  std::string out;
  std::string buf;  // the temporary buffer
  std::string token;  // the token being flushed (kept for its capacity)
  TagStack tag_stack;

  std::vector<CountingRewriter> rewriters;  // owned wrappers
  std::map<std::string, std::size_t, std::less<>> counters;
  std::vector<std::size_t> string_rw, word_rw, tag_rw, paren_rw;
  std::vector<const OutputFilter*> filters, raw_filters;
  std::map<std::string, std::any, std::less<>> context_data;
  std::set<std::string> external_refs, internal_refs;

  // Input. Everything appended is parsed by Finish; text that a rewriter
  // gives back for another pass is written just before the read position,
  // into bytes already consumed. [pos, pushed_end) is such text, bytes from
  // pushed_end on are the caller's; main_base maps them to their offset in
  // the caller's text.
  std::string in;
  std::size_t pos = 0;
  std::size_t pushed_end = 0;
  std::size_t main_base = 0;

  // Matching ")" of every "(" of the caller's text, by offset (built lazily).
  bool parens_indexed = false;
  std::vector<std::size_t> open_at, close_at;

  // The last search for the end of a comment.
  std::size_t comment_from = kNpos;
  std::size_t comment_end = kNpos;

  // Passes asked for, and the bytes they gave, since the parser last read
  // the caller's text.
  int rescans = 0;
  std::size_t rescan_bytes = 0;

  // --- backend and services ---------------------------------------------
  void AddExternalRef(std::string_view address) override { external_refs.emplace(address); }
  void AddInternalRef(std::string_view text) override { internal_refs.emplace(text); }
  std::string GetCheckerAttrValue(std::string_view name) const override {
    return name == "ANCHORTAIL" ? config->AnchorTail : std::string();
  }
  const std::any* GetCheckerContextValue(std::string_view name) const override {
    auto it = context_data.find(name);
    return it == context_data.end() ? nullptr : &it->second;
  }
  void SendTagMessage(std::string_view message) override {
    if (message == "NOBR") {
      ++no_break_count;
    } else if (message == "/NOBR") {
      --no_break_count;
    } else if (message == "WBR") {
      trigger_wbr = true;
    }
  }
  std::string RewriterAttrValue(std::string_view name) const override {
    return GetCheckerAttrValue(name);
  }
  const std::any* RewriterContextValue(std::string_view name) const override {
    return GetCheckerContextValue(name);
  }

  bool Wrapping() const { return config->WordWrap > 0; }
  bool MayBreak() const { return config->WordWrap > 0 && no_break_count <= 0; }

  // --- output primitives ----------------------------------------------------
  void WriteThrough(const std::vector<const OutputFilter*>& fs, std::string_view s, bool count) {
    count = count && Wrapping();
    if (fs.empty()) {
      out.append(s);
      if (count) columns += static_cast<int>(RuneCount(s));
      return;
    }
    while (!s.empty()) {
      std::size_t best = s.size();
      const OutputFilter* winner = nullptr;
      for (const OutputFilter* f : fs) {
        std::size_t n = f->LengthNoMatch(s);
        if (n < best) {
          best = n;
          winner = f;
          if (n == 0) break;
        }
      }
      out.append(s.substr(0, best));
      if (count) columns += static_cast<int>(RuneCount(s.substr(0, best)));
      s.remove_prefix(best);
      if (winner != nullptr && !s.empty()) {
        DecodedRune r = DecodeRune(s);
        if (!winner->TryOutputRune(out, r.rune)) out.append(s.substr(0, r.size));
        if (count) ++columns;
        s.remove_prefix(r.size);
      }
    }
  }
  void WriteText(std::string_view s) { WriteThrough(filters, s, true); }
  void WriteMarkup(std::string_view s) { WriteThrough(raw_filters, s, false); }

  void LineBreak() {
    WriteThrough(raw_filters, "\r\n", false);
    if (Wrapping()) columns = 0;
    ++lines;
  }
  void EnsureSpaceOnLine(std::size_t n) {
    if (MayBreak() && config->WordWrap - columns < static_cast<int>(n)) LineBreak();
  }
  void EmitPossibleLineBreak() {
    if (MayBreak() && columns >= config->WordWrap) LineBreak();
  }

  // Writes the first `n` code points of `rest` as text, cutting at the wrap
  // column, and removes them from `rest`.
  void EmitFromStart(std::string_view& rest, std::size_t n) {
    if (n == 0) return;
    if (!MayBreak()) {
      std::size_t b = RunesToBytes(rest, n);
      WriteText(rest.substr(0, b));
      rest.remove_prefix(b);
      return;
    }
    while (n > 0 && !rest.empty()) {
      int room = config->WordWrap - columns;
      if (room <= 0) {
        LineBreak();
        continue;
      }
      std::size_t piece = std::min(n, static_cast<std::size_t>(room));
      std::size_t b = RunesToBytes(rest, piece);
      WriteText(rest.substr(0, b));
      rest.remove_prefix(b);
      n -= piece;
      if (columns >= config->WordWrap) LineBreak();
    }
  }

  void EmitMarkupData(const MarkupData& m) {
    EnsureSpaceOnLine(RuneCount(m.text));
    WriteMarkup(m.begin_markup);
    WriteText(m.text);
    WriteMarkup(m.end_markup);
  }
  void EmitBracketed(const MarkupData& m, char open, char close) {
    std::size_t n = RuneCount(m.text);
    EnsureSpaceOnLine(n + (n > 0 ? 2 : 0));
    if (n > 0) WriteText(std::string_view(&open, 1));
    WriteMarkup(m.begin_markup);
    WriteText(m.text);
    WriteMarkup(m.end_markup);
    if (n > 0) WriteText(std::string_view(&close, 1));
  }

  std::optional<MarkupData> AttemptRewrite(const std::vector<std::size_t>& list,
                                           std::string_view text) {
    for (std::size_t i : list) {
      CountingRewriter& cr = rewriters[i];
      auto r = cr.rewriter->Rewrite(cctx, text, *this);
      if (r) {
        if (!r->rescan) ++cr.count;
        return r;
      }
    }
    return std::nullopt;
  }

  // True when a rewriter's text of `n` bytes may be parsed again; false
  // when the chain of passes is too long and it is to be written as text.
  bool AllowRescan(std::size_t n) {
    if (rescans >= kMaxRescans || rescan_bytes + n > kMaxRescanBytes) return false;
    ++rescans;
    rescan_bytes += n;
    return true;
  }

  // --- input ------------------------------------------------------------
  // Puts `s` in front of the unread input.
  void PushInput(std::string_view s) {
    if (s.empty()) return;
    if (pos >= pushed_end) pushed_end = pos;
    if (pos >= s.size()) {
      pos -= s.size();
      std::memcpy(in.data() + pos, s.data(), s.size());
      return;
    }
    std::size_t headroom = std::max<std::size_t>(s.size(), 256);
    std::string grown(headroom, '\0');
    grown.append(s);
    grown.append(in, pos, kNpos);
    std::size_t shift = headroom + s.size() - pos;
    pushed_end += shift;
    main_base += shift;
    pos = headroom;
    in = std::move(grown);
    comment_from = kNpos;
  }

  void IndexParens() {
    parens_indexed = true;
    std::vector<std::size_t> open_stack;
    for (std::size_t i = pushed_end; i < in.size(); ++i) {
      char c = in[i];
      if (c == '(') {
        open_stack.push_back(open_at.size());
        open_at.push_back(i - main_base);
        close_at.push_back(kNpos);
      } else if (c == ')' && !open_stack.empty()) {
        close_at[open_stack.back()] = i - main_base;
        open_stack.pop_back();
      }
    }
  }

  // The position of the ")" that closes the "(" at `p`, or kNpos when there
  // is none within reach.
  std::size_t MatchParen(std::size_t p) {
    if (p >= pushed_end) {
      if (!parens_indexed) IndexParens();
      std::size_t orig = p - main_base;
      auto it = std::lower_bound(open_at.begin(), open_at.end(), orig);
      if (it != open_at.end() && *it == orig) {
        std::size_t m = close_at[static_cast<std::size_t>(it - open_at.begin())];
        if (m == kNpos || m - orig - 1 > kMaxParenInside) return kNpos;
        return m + main_base;
      }
      // The caller's text was appended after indexing; scan instead.
    }
    int depth = 0;
    std::size_t limit = std::min(in.size(), p + 2 + kMaxParenInside);
    for (std::size_t i = p + 1; i < limit; ++i) {
      if (in[i] == '(') {
        ++depth;
      } else if (in[i] == ')') {
        if (depth == 0) return i;
        --depth;
      }
    }
    return kNpos;
  }

  // The position of the ">" of a comment whose inside starts at `start`
  // ("!--..."), or kNpos when it never ends.
  std::size_t CommentEnd(std::size_t start) {
    if (start >= pushed_end && comment_from != kNpos && start >= comment_from &&
        (comment_end == kNpos || start + 5 <= comment_end)) {
      return comment_end;
    }
    std::size_t f = in.find("-->", start + 3);
    std::size_t end = f == kNpos ? kNpos : f + 2;
    if (start >= pushed_end) {
      comment_from = start;
      comment_end = end;
    }
    return end;
  }

  // The position of the ">" that ends a tag whose inside starts at `start`,
  // or kNpos when the tag does not end: no ">", another "<" outside quotes
  // first, or an inside too long to be a tag.
  std::size_t TagEnd(std::size_t start) const {
    std::size_t limit = std::min(in.size(), start + kMaxTagInside + 1);
    char quote = 0;
    for (std::size_t i = start + 1; i < limit; ++i) {
      char c = in[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '>') {
        return i;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return kNpos;
      }
    }
    return kNpos;
  }

  // --- flushes ------------------------------------------------------------
  void FlushWhitespace() {
    if (buf.empty()) return;
    std::size_t n = buf.size();
    if (MayBreak()) {
      int room = config->WordWrap - columns;
      if (room <= 0) {
        LineBreak();
        n = 0;
      } else {
        n = std::min(n, static_cast<std::size_t>(room));
      }
    }
    WriteText(std::string_view(buf).substr(0, n));
    buf.clear();
  }

  void FlushNewlines() {
    int breaks = 0;
    std::size_t last_lf = buf.rfind('\n');
    for (char c : buf) breaks += c == '\n' ? 1 : 0;
    if (last_lf == kNpos ? buf.find('\r') != kNpos : buf.find('\r', last_lf) != kNpos) ++breaks;
    buf.clear();
    state = kStateWhitespace;
    if (config->Rewrap) {
      if (breaks < 2) {
        buf = " ";
      } else {
        LineBreak();
        LineBreak();
      }
      return;
    }
    for (int i = 0; i < breaks; ++i) LineBreak();
  }

  static bool IsWordPunct(char c) { return c == '-' || c == '\''; }

  // Flushes the token in the buffer. True when a rewriter gave text to parse
  // again, which now stands before the unread input.
  bool FlushToken() {
    if (buf.empty()) return false;
    token.clear();
    token.swap(buf);
    if (auto r = AttemptRewrite(string_rw, token)) {
      if (r->rescan) {
        std::string again = r->begin_markup + r->text + r->end_markup;
        if (!AllowRescan(again.size())) {
          WriteText(again);
          return false;
        }
        PushInput(again);
        return true;
      }
      EmitMarkupData(*r);
      return false;
    }
    std::string_view rest = token;
    bool first = true;
    while (!rest.empty()) {
      WordRun run = WordRunLength(rest);
      std::size_t run_bytes = RunesToBytes(rest, run.runes);
      if (run.is_word) {
        std::size_t lead = 0;
        while (lead < run_bytes && IsWordPunct(rest[lead])) ++lead;
        EmitFromStart(rest, lead);
        std::size_t word_bytes = run_bytes - lead;
        std::size_t trail = 0;
        while (trail < word_bytes && IsWordPunct(rest[word_bytes - trail - 1])) ++trail;
        word_bytes -= trail;
        if (word_bytes > 0) {
          std::string_view word = rest.substr(0, word_bytes);
          rest.remove_prefix(word_bytes);
          if (auto r = AttemptRewrite(word_rw, word)) {
            if (r->rescan) {
              // The replacement and the rest of the token are read again as
              // input; what went before the word is already written.
              std::string again = r->begin_markup + r->text + r->end_markup;
              if (AllowRescan(again.size())) {
                again.append(rest);
                PushInput(again);
                return true;
              }
              WriteText(again);
            } else {
              EmitMarkupData(*r);
            }
          } else {
            EnsureSpaceOnLine(RuneCount(word));
            WriteText(word);
          }
        }
        EmitFromStart(rest, trail);
      } else {
        std::size_t n = run.runes;
        bool whole_rest = run_bytes == rest.size();
        if (!first && whole_rest && n <= 5) {
          WriteText(rest);
          rest = {};
        } else if (first && !whole_rest && n <= 5) {
          EnsureSpaceOnLine(n + WordRunLengthAfterPrefix(rest, n).runes);
          EmitFromStart(rest, n);
        } else {
          EmitFromStart(rest, n);
        }
      }
      first = false;
    }
    return false;
  }

  // --- tags ---------------------------------------------------------------
  bool HandleAsHTML(std::string_view contents) {
    trigger_wbr = false;
    bool closing = !contents.empty() && contents[0] == '/';
    std::size_t name_start = closing ? 1 : 0;
    std::size_t name_end = name_start;
    while (name_end < contents.size() && !IsWhite(contents[name_end])) ++name_end;
    std::string_view name = contents.substr(name_start, name_end - name_start);
    if (name.empty() || name.size() > tags->MaxNameLength()) return false;
    const Tag* tag = tags->Find(AsciiUpper(name));
    if (tag == nullptr) return false;
    if (closing && !tag->allow_close) return false;
    if (!htmlcheck::TagSetHas(tag_set, tags->SetIdOf(*tag)) ||
        disallowed[static_cast<std::size_t>(tag->index)]) {
      return config->DiscardHTML || config->DiscardRejected;
    }
    if (!config->DiscardHTML && tag->balance_tags) {
      if (!closing) {
        tag_stack.Push(tag);
      } else if (!tag_stack.RemoveMostRecent(tag)) {
        return false;
      }
    }
    std::string text(contents);
    if (tag->rwc) text = tag->rwc(*tag, contents, closing, *this);
    if (text.empty() || config->DiscardHTML) return true;
    WriteMarkup(htmlcheck::SafeTagText(*tag, text, closing));
    if (trigger_wbr && !closing && no_break_count > 0) {
      columns = 0;
    } else if (tag->CauseLineBreak(closing)) {
      columns = 0;
    }
    return true;
  }

  static bool ContainsXMLConstruct(std::string_view s) {
    if (s.size() > 1 && s[0] == '/') s.remove_prefix(1);
    for (char c : s) {
      if (IsWhite(c)) return false;
      if (c == ':') return true;
    }
    return false;
  }

  // Writes a complete comment when the configuration keeps comments and the
  // comment cannot end early or open markup in a browser.
  void KeepComment(std::string_view inside) {
    std::string_view body = inside.substr(3, inside.size() - 5);
    if (body.starts_with(">") || body.starts_with("->") || body.find("--") != kNpos ||
        body.find('<') != kNpos || body.find('>') != kNpos) {
      return;
    }
    WriteMarkup("<");
    WriteMarkup(inside);
    WriteMarkup(">");
  }

  // The "<" before `start` opened a tag; decide what it is and move on.
  void StartTag(std::size_t start) {
    if (in.compare(start, 3, "!--") == 0) {
      std::size_t end = CommentEnd(start);
      if (end != kNpos) {
        if (!config->DiscardComments) KeepComment(std::string_view(in).substr(start, end - start));
        pos = end + 1;
        state = kStateWhitespace;
        return;
      }
      RejectBracket('<', start);
      return;
    }
    std::size_t end = TagEnd(start);
    if (end == kNpos) {
      RejectBracket('<', start);
      return;
    }
    std::string contents = in.substr(start, end - start);
    if (HandleAsHTML(contents)) {
      pos = end + 1;
      state = kStateWhitespace;
      return;
    }
    if (auto r = AttemptRewrite(tag_rw, contents)) {
      pos = end + 1;
      std::string again;
      if (r->rescan) again = r->begin_markup + r->text + r->end_markup + ">";
      if (r->rescan && AllowRescan(again.size())) {
        buf = "<";
        state = kStateWord;
        PushInput(again);
      } else if (r->rescan) {
        WriteText("<" + again);
        state = kStateWhitespace;
      } else {
        EmitBracketed(*r, '<', '>');
        state = kStateWhitespace;
      }
      return;
    }
    if (config->DiscardXML && ContainsXMLConstruct(contents)) {
      pos = end + 1;
      state = kStateWhitespace;
      return;
    }
    RejectBracket('<', start);
  }

  // The bracket before `start` is plain text after all: it starts a token and
  // what followed it is read again as ordinary text.
  void RejectBracket(char bracket, std::size_t start) {
    buf.assign(1, bracket);
    state = kStateWord;
    pos = start;
  }

  // A "(" at `p` after white space.
  void StartParen(std::size_t p) {
    if (paren_rw.empty()) {
      RejectBracket('(', p + 1);
      return;
    }
    std::size_t m = MatchParen(p);
    if (m == kNpos) {
      RejectBracket('(', p + 1);
      return;
    }
    std::string contents = in.substr(p + 1, m - p - 1);
    if (auto r = AttemptRewrite(paren_rw, contents)) {
      pos = m + 1;
      std::string again;
      if (r->rescan) again = r->begin_markup + r->text + r->end_markup + ")";
      if (r->rescan && AllowRescan(again.size())) {
        buf = "(";
        state = kStateWord;
        PushInput(again);
      } else if (r->rescan) {
        WriteText("(" + again);
        state = kStateWhitespace;
      } else {
        EmitBracketed(*r, '(', ')');
        state = kStateWhitespace;
      }
      return;
    }
    RejectBracket('(', p + 1);
  }

  // --- the parser -----------------------------------------------------------
  Result<void> Parse() {
    if (cctx.ctx.Done()) return Fail(*cctx.ctx.Err());
    unsigned poll = 0;
    for (;;) {
      while (pos < in.size()) {
        if ((++poll & 255U) == 0 && cctx.ctx.Done()) return Fail(*cctx.ctx.Err());
        Step();
      }
      // End of input.
      if (state == kStateWord) {
        if (FlushToken()) continue;
      } else if (state == kStateAngle) {
        EmitPossibleLineBreak();
        WriteText("<");
      }
      break;
    }
    return {};
  }

  // Bytes that end or change a token in the word state.
  bool BreaksToken(char c) const {
    return IsBlank(c) || IsLineBreak(c) || c == '\\' || (c == '<' && config->Angles);
  }

  void Step() {
    // Past the first byte of the caller's text after the pushed text: some of
    // it has been read since the last pass was asked for.
    if (pos > pushed_end) {
      rescans = 0;
      rescan_bytes = 0;
    }
    char c = in[pos];
    switch (state) {
      case kStateWhitespace:
        if (IsBlank(c)) {
          buf += c;
          ++pos;
          return;
        }
        FlushWhitespace();
        if (IsLineBreak(c)) {
          state = kStateNewline;
          buf += c;
          ++pos;
        } else if (c == '(' && config->Parens) {
          StartParen(pos);
        } else if (c == '<' && config->Angles) {
          state = kStateAngle;
          ++pos;
        } else if (c == '\\') {
          state = kStateWord;
        } else {
          state = kStateWord;
          buf += c;
          ++pos;
        }
        return;
      case kStateWord:
        if (!BreaksToken(c)) {
          // Ordinary bytes go to the token in one piece.
          std::size_t end = pos + 1;
          while (end < in.size() && !BreaksToken(in[end])) ++end;
          buf.append(in, pos, end - pos);
          pos = end;
          return;
        }
        if (IsBlank(c) || IsLineBreak(c)) {
          if (FlushToken()) return;
          state = IsBlank(c) ? kStateWhitespace : kStateNewline;
          buf += c;
          ++pos;
        } else if (c == '<' && config->Angles) {
          if (FlushToken()) return;
          state = kStateAngle;
          ++pos;
        } else if (c == '\\' && pos + 1 < in.size() &&
                   ((in[pos + 1] == '(' && config->Parens) ||
                    (in[pos + 1] == '<' && config->Angles))) {
          buf += in[pos + 1];
          pos += 2;
        } else {
          buf += c;
          ++pos;
        }
        return;
      case kStateAngle:
        if (IsBlank(c) || IsLineBreak(c)) {
          WriteText("<");
          state = kStateWhitespace;
        } else if (c == '<') {
          WriteText("<");
          ++pos;
        } else {
          StartTag(pos);
        }
        return;
      case kStateNewline:
        if (IsLineBreak(c)) {
          buf += c;
          ++pos;
        } else {
          FlushNewlines();
        }
        return;
      default:
        log::Fatal("invalid parser state: {}", state);
    }
  }

  void ResetState() {
    started = false;
    finished = false;
    state = kStateWhitespace;
    columns = 0;
    lines = 0;
    no_break_count = 0;
    trigger_wbr = false;
    out.clear();
    buf.clear();
    tag_stack.Clear();
    external_refs.clear();
    internal_refs.clear();
    for (auto& r : rewriters) r.count = 0;
    in.clear();
    pos = 0;
    pushed_end = 0;
    main_base = 0;
    parens_indexed = false;
    open_at.clear();
    close_at.clear();
    comment_from = kNpos;
    comment_end = kNpos;
    rescans = 0;
    rescan_bytes = 0;
  }
};

HTMLChecker::HTMLChecker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTMLChecker::~HTMLChecker() = default;

Result<void> HTMLChecker::Append(std::string_view text) {
  Impl& m = *impl_;
  if (m.finished) return Fail(Error(ErrAlreadyFinished, std::string(ErrAlreadyFinished.name)));
  if (text.empty()) return {};
  if (m.cctx.ctx.Done()) return Fail(*m.cctx.ctx.Err());
  m.started = true;
  if (m.pos >= m.in.size()) {
    // Everything before has been read: start again at the front.
    m.in.clear();
    m.pos = 0;
    m.pushed_end = 0;
    m.main_base = 0;
    m.parens_indexed = false;
    m.open_at.clear();
    m.close_at.clear();
    m.comment_from = kNpos;
  }
  m.in.append(text);
  if (m.parens_indexed) {
    m.parens_indexed = false;
    m.open_at.clear();
    m.close_at.clear();
  }
  return {};
}

Result<void> HTMLChecker::Finish() {
  Impl& m = *impl_;
  if (m.finished) return Fail(Error(ErrAlreadyFinished, std::string(ErrAlreadyFinished.name)));
  if (auto r = m.Parse(); !r) return r;
  m.tag_stack.PopAll([&](const Tag* t) { m.out += t->MakeClosingTag(); });
  ++m.lines;
  m.finished = true;
  return {};
}

namespace {
std::unexpected<Error> NotYetFinished() {
  return Fail(Error(ErrNotYetFinished, std::string(ErrNotYetFinished.name)));
}
}  // namespace

Result<std::string> HTMLChecker::Value() const {
  if (!impl_->finished) return NotYetFinished();
  return impl_->out;
}

Result<std::size_t> HTMLChecker::Length() const {
  if (!impl_->finished) return NotYetFinished();
  return impl_->out.size();
}

Result<int> HTMLChecker::Lines() const {
  if (!impl_->finished) return NotYetFinished();
  return impl_->lines;
}

Result<int> HTMLChecker::Counter(std::string_view name) const {
  if (!impl_->finished) return NotYetFinished();
  auto it = impl_->counters.find(name);
  return it == impl_->counters.end() ? 0 : impl_->rewriters[it->second].count;
}

Result<std::vector<std::string>> HTMLChecker::ExternalRefs() const {
  if (!impl_->finished) return NotYetFinished();
  return std::vector<std::string>(impl_->external_refs.begin(), impl_->external_refs.end());
}

Result<std::vector<std::string>> HTMLChecker::InternalRefs() const {
  if (!impl_->finished) return NotYetFinished();
  return std::vector<std::string>(impl_->internal_refs.begin(), impl_->internal_refs.end());
}

const std::any* HTMLChecker::GetContext(std::string_view name) const {
  return impl_->GetCheckerContextValue(name);
}

void HTMLChecker::SetContext(std::string name, std::any value) {
  impl_->context_data.insert_or_assign(std::move(name), std::move(value));
}

void HTMLChecker::Reset() { impl_->ResetState(); }

Result<std::unique_ptr<HTMLChecker>> HxNewHTMLChecker(CheckerContext ctx,
                                                      std::string_view config_name) {
  const HTMLCheckerConfig* config = htmlcheck::FindCheckerConfig(config_name);
  if (config == nullptr) return Fail("configuration {} not found", config_name);
  const TagRegistry& tags = TagRegistry::Global();
  // Only the tags of a set are ever written, so a configuration without one
  // gets the widest set whose tags have attribute rules.
  std::string_view set_name =
      config->TagSet.empty() ? std::string_view("normal") : std::string_view(config->TagSet);
  const TagSet* set = tags.FindSet(set_name);
  if (set == nullptr) return Fail("tag set {} not found", set_name);

  auto impl = std::make_unique<HTMLChecker::Impl>();
  impl->cctx = std::move(ctx);
  impl->config = config;
  impl->tag_set = *set;
  impl->disallowed.assign(tags.size(), false);
  for (const auto& name : config->DisallowTags) {
    if (const Tag* t = tags.Find(AsciiUpper(name))) {
      impl->disallowed[static_cast<std::size_t>(t->index)] = true;
    }
  }
  auto fill = [&](const std::vector<std::string>& names, std::vector<std::size_t>& list) {
    for (const auto& name : names) {
      auto r = htmlcheck::FindRewriter(name);
      if (!r) {
        ReportMissingOnce("rewriter", name);
        continue;
      }
      impl->rewriters.push_back({r, 0});
      std::size_t idx = impl->rewriters.size() - 1;
      impl->counters.insert_or_assign(r->Name(), idx);
      list.push_back(idx);
    }
  };
  fill(config->StringRewriters, impl->string_rw);
  fill(config->WordRewriters, impl->word_rw);
  fill(config->TagRewriters, impl->tag_rw);
  fill(config->ParenRewriters, impl->paren_rw);
  auto fill_filters = [&](const std::vector<std::string>& names,
                          std::vector<const OutputFilter*>& list) {
    for (const auto& name : names) {
      const OutputFilter* f = htmlcheck::FindOutputFilter(name);
      if (f == nullptr) {
        ReportMissingOnce("filter", name);
        continue;
      }
      list.push_back(f);
    }
  };
  fill_filters(config->OutputFilters, impl->filters);
  fill_filters(config->RawOutputFilters, impl->raw_filters);
  return std::make_unique<HTMLChecker>(std::move(impl));
}

Result<std::string> HxCheckText(const Context& ctx, std::string_view config_name,
                                std::string_view text) {
  auto checker = HxNewHTMLChecker(ctx, config_name);
  if (!checker) return Fail(checker.error());
  if (auto r = (*checker)->Append(text); !r) return Fail(r.error());
  if (auto r = (*checker)->Finish(); !r) return Fail(r.error());
  return (*checker)->Value();
}

}  // namespace hx
