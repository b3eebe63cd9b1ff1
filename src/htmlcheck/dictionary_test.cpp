/*
 * Tests the dictionaries. One test checks trie loading, with its case folding and skipped lines.
 * Another checks the composite's rules for possessives, hyphens and one-letter words. Others cover
 * SetupDicts, both through a preview checker's marked output and through its logging of an
 * unreadable external file. CapturedLog swaps the process-wide log sink for one that records
 * lines, so tests can count warnings and errors.
 */
#include "htmlcheck/dictionary.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "htmlcheck/checker.h"
#include "htmlcheck/dict_composite.h"
#include "htmlcheck/dict_trie.h"
#include "logging.h"
#include "testing/support.h"

namespace hx::htmlcheck {
namespace {

// Records every log line. The mutex is there because lines may be written from other threads while
// the test reads them.
class CaptureSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class CapturedLog {
 public:
  // sink_ is declared before old_, so it is built first and can be handed to SetSink. The previous
  // sink is kept and put back in the destructor, even when an assertion ends the test early.
  CapturedLog() : sink_(std::make_shared<CaptureSink>()), old_(log::SetSink(sink_)) {}
  ~CapturedLog() { log::SetSink(old_); }
  std::vector<std::string> Lines() { return sink_->Lines(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<log::Sink> old_;
};

TEST(TrieDictionary, LoadsWordsIgnoringCaseAndBlankLines) {
  // The input holds spaces around a word, a CRLF ending, a blank line, a non-ASCII word and an
  // apostrophe, which give four words in all.
  auto d = LoadTrieDict("Apple\n  pear  \r\n\n\xC3\x85ngstr\xC3\xB6m\ncan't\n", "test");
  d->WaitReady();
  EXPECT_TRUE(d->Ready());
  EXPECT_EQ(d->Size(), 4U);
  EXPECT_TRUE(d->CheckWord("apple"));
  EXPECT_TRUE(d->CheckWord("APPLE"));
  EXPECT_TRUE(d->CheckWord("pear"));
  EXPECT_TRUE(d->CheckWord("\xC3\xA5ngstr\xC3\xB6m"));  // lower-case A with ring
  EXPECT_TRUE(d->CheckWord("CAN'T"));
  // Only whole words match: a prefix or a longer form of a stored word is rejected, as is the
  // empty string.
  EXPECT_FALSE(d->CheckWord("app"));
  EXPECT_FALSE(d->CheckWord("apples"));
  EXPECT_FALSE(d->CheckWord(""));
  d->AddWord("Kiwi");
  d->DelWord("kiwi");
  EXPECT_TRUE(d->CheckWord("kiwi"));
  d->Clear();
  EXPECT_EQ(d->Size(), 0U);
  EXPECT_FALSE(d->CheckWord("apple"));
}

TEST(TrieDictionary, BadLinesAreSkippedWithAWarning) {
  CapturedLog log;
  // The 70000-byte line and the line holding a byte that is not valid UTF-8 are both dropped. The
  // test expects exactly two warnings that name the list's source.
  std::string text = "good\n" + std::string(70000, 'x') + "\nbad\xFF\nalso\n";
  auto d = LoadTrieDict(text, "extra.txt");
  d->WaitReady();
  EXPECT_EQ(d->Size(), 2U);
  EXPECT_TRUE(d->CheckWord("good"));
  EXPECT_TRUE(d->CheckWord("also"));
  int warnings = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("level=warning") != std::string::npos && l.find("extra.txt") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
}

TEST(CompositeDictionary, PossessivesHyphensAndShortWords) {
  // The composite checks the parts of a word against all of its members, so a word split across
  // the two lists still passes.
  auto a = LoadTrieDict("word\nwell\nray\n", "a");
  auto b = LoadTrieDict("known\ndon't\n", "b");
  CompositeDictionary c({a, b});
  EXPECT_TRUE(c.CheckWord("Don't"));
  EXPECT_TRUE(c.CheckWord("DON'T"));
  // A trailing "'s" is taken off before lookup, but the stem must still be known: "wurd's" fails.
  EXPECT_TRUE(c.CheckWord("word's"));
  EXPECT_FALSE(c.CheckWord("wurd's"));
  // Hyphenated words pass when every part is known, as "well"+"known" does. "x-ray" and "a-b" also
  // pass, so one-letter parts are accepted, as the lone "q" shows.
  EXPECT_TRUE(c.CheckWord("well-known"));
  EXPECT_TRUE(c.CheckWord("x-ray"));
  EXPECT_TRUE(c.CheckWord("a-b"));
  EXPECT_TRUE(c.CheckWord("well-known's"));
  EXPECT_FALSE(c.CheckWord("well-knwn"));
  EXPECT_FALSE(c.CheckWord("wordy"));
  EXPECT_TRUE(c.CheckWord("q"));
  EXPECT_TRUE(c.Ready());
  // Size is the sum of the members: 3 words in the first list plus 2 in the second.
  EXPECT_EQ(c.Size(), 5U);
}

TEST(SetupDicts, BuiltInListsExternalListAndPreviewMarks) {
  testing::Sandbox sandbox;
  auto path = sandbox.Write("extra.txt", "Zorbulator\n");
  // Registers the spelling rewriter globally, so the checker built below uses this dictionary.
  auto dict = SetupDicts(path.string());
  EXPECT_TRUE(dict->CheckWord("zorbulator"));
  EXPECT_TRUE(dict->CheckWord("hello"));
  EXPECT_TRUE(dict->CheckWord("Ångström"));
  EXPECT_TRUE(dict->CheckWord("i'm"));
  EXPECT_TRUE(dict->CheckWord("hexmoor"));
  EXPECT_FALSE(dict->CheckWord("helllo"));
  EXPECT_TRUE(dict->Ready());
  // 102,485 main words, 135 supplementary, 1 external.
  EXPECT_EQ(dict->Size(), 102485U + 135U + 1U);

  auto c = HxNewHTMLChecker(Context::Background(), "preview");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Append("Thiss is a tset of zorbulator's spelling, well-known.").has_value());
  ASSERT_TRUE((*c)->Finish().has_value());
  // Only the two unknown words are wrapped. The possessive and the hyphenated word pass, and the
  // rewriter's counter records two hits.
  EXPECT_EQ(*(*c)->Value(),
            "<span class=\"text-red-600 font-bold\">Thiss</span> is a "
            "<span class=\"text-red-600 font-bold\">tset</span> of zorbulator's spelling, "
            "well-known.");
  EXPECT_EQ(*(*c)->Counter("spelling"), 2);
}

TEST(SetupDicts, MissingExternalListIsLoggedOnce) {
  CapturedLog log;
  // The built-in lists still load when the external file cannot be opened. Exactly one error line
  // must name the path.
  auto dict = SetupDicts("/nonexistent/words.txt");
  EXPECT_TRUE(dict->CheckWord("hello"));
  int errors = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("failed to load external dictionary /nonexistent/words.txt") != std::string::npos) {
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace hx::htmlcheck
