/*
 * Builds the spelling dictionary and the "spelling" rewriter that uses it. SetupDicts loads the
 * two built-in word lists and, optionally, an external file into trie dictionaries. It wraps them
 * in one CompositeDictionary and registers a SpellingRewriter holding that composite. The checker
 * then hands each word to the rewriter, which asks the composite. LowerWord gives the case folding
 * used for the words.
 */
#include "htmlcheck/dictionary.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unicode/uchar.h>

#include "htmlcheck/dict_composite.h"
#include "htmlcheck/dict_trie.h"
#include "htmlcheck/rewriter.h"
#include "htmlcheck/text_runs.h"
#include "logging.h"
#include "platform/builtin.h"
#include "util/error.h"

namespace hx::htmlcheck {
namespace {

// Paths inside the built-in file store. Both must be present, or BuiltinList ends the process.
constexpr std::string_view kMainList = "htmlcheck/words_main.txt";
constexpr std::string_view kExtraList = "htmlcheck/words_extra.txt";

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its size. For example, 0xE9 becomes C3
// A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Gets one word at a time. A known word gives nullopt, so the checker leaves it alone. An unknown
// word is returned between the misspelt markers with rescan false, so it is written as text rather
// than parsed again. The shared_ptr keeps the composite alive for as long as the rewriter stays
// registered.
class SpellingRewriter final : public Rewriter {
 public:
  explicit SpellingRewriter(std::shared_ptr<const SpellingDictionary> dict)
      : dict_(std::move(dict)) {}
  std::string Name() const override { return "spelling"; }
  std::optional<MarkupData> Rewrite(const CheckerContext&, std::string_view text,
                                    RewriterServices&) const override {
    if (dict_->CheckWord(text)) return std::nullopt;
    return MarkupData{std::string(kMisspeltBegin), std::string(text), std::string(kMisspeltEnd),
                      false};
  }

 private:
  std::shared_ptr<const SpellingDictionary> dict_;
};

// Copies the embedded list out of the built-in store. A missing entry is fatal, because the
// program has no spelling check without it.
std::string BuiltinList(std::string_view path) {
  auto data = builtin::Find(path);
  if (!data) log::Fatal("built-in file {} is missing", path);
  return std::string(*data);
}

// Opens in binary mode so the bytes are read unchanged, with no line-ending translation. errno is
// read right after the failing step so the message names that failure.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("{}", std::strerror(errno));
  std::ostringstream content;
  content << f.rdbuf();
  if (f.bad()) return Fail("{}", std::strerror(errno));
  return content.str();
}

}  // namespace

// Bytes below 0x80 take a fast path that only maps A–Z. Other sequences are decoded and lowered
// with ICU's u_tolower, then encoded again. For example, "ÅB" becomes "åb".
std::string LowerWord(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t i = 0;
  while (i < word.size()) {
    auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(word.substr(i));
    // A decode result of U+FFFD with size 1 marks an invalid byte, which is copied through as it
    // is. A real U+FFFD in the input has size 3 and takes the other branch.
    if (r.rune == U'\uFFFD' && r.size == 1) {
      out += word[i];  // not UTF-8: kept as it is
    } else {
      AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
    }
    i += r.size;
  }
  return out;
}

// Lists are added in a fixed order: main, extra, then external. A failed external read is only
// logged, and the composite still holds the two built-in lists.
std::shared_ptr<const SpellingDictionary> SetupDicts(const std::string& external_path) {
  std::vector<std::shared_ptr<const SpellingDictionary>> members;
  members.push_back(LoadTrieDict(BuiltinList(kMainList), std::string(kMainList)));
  members.push_back(LoadTrieDict(BuiltinList(kExtraList), std::string(kExtraList)));
  if (!external_path.empty()) {
    auto content = ReadWholeFile(external_path);
    if (!content) {
      log::Err("failed to load external dictionary {}: {}", external_path, content.error());
    } else {
      members.push_back(LoadTrieDict(std::move(*content), external_path));
    }
  }
  auto composite = std::make_shared<const CompositeDictionary>(std::move(members));
  // Registering replaces any earlier "spelling" rewriter, so the most recent call to SetupDicts
  // decides which dictionary new checkers use.
  RegisterRewriter(std::make_shared<SpellingRewriter>(composite));
  return composite;
}

}  // namespace hx::htmlcheck
