/*
 * Tests the global tag registry's table order, named tag sets and per-tag behaviour, then the free
 * helpers for attribute parsing, character-reference decoding and link-scheme filtering, and
 * finally the UTF-8 run helpers from text_runs. Each test calls the registry or a helper directly
 * and compares plain values, so the tests share no state beyond the registry itself.
 */
#include "htmlcheck/tags.h"

#include <gtest/gtest.h>

#include "htmlcheck/text_runs.h"

namespace hx::htmlcheck {
namespace {

TEST(TagRegistry, TableOrderSetsAndKinds) {
  const TagRegistry& r = TagRegistry::Global();
  // ASSERT rather than EXPECT, because the ByIndex calls below would read past the table if the
  // count were different; index 117 is the last of the 118 entries.
  ASSERT_EQ(r.size(), 118U);
  EXPECT_EQ(r.ByIndex(0).name, "!DOCTYPE");
  EXPECT_EQ(r.ByIndex(4).name, "A");
  EXPECT_EQ(r.ByIndex(117).name, "XMP");
  EXPECT_EQ(r.MaxNameLength(), 10U);
  EXPECT_EQ(r.Find("a"), nullptr);  // lookups take upper-case names

  const TagSet* normal = r.FindSet("normal");
  const TagSet* restricted = r.FindSet("restricted");
  ASSERT_NE(normal, nullptr);
  ASSERT_NE(restricted, nullptr);
  EXPECT_EQ(r.FindSet("other"), nullptr);
  // Looks up a tag's set id and tests it against a named set; it dereferences Find's result, so
  // every name passed in must be registered.
  auto in = [&](const TagSet* set, const char* name) {
    return TagSetHas(*set, r.SetIdOf(*r.Find(name)));
  };
  for (const char* t : {"B", "A", "BR", "FONT", "IMG", "H1", "WBR", "NOBR"}) EXPECT_TRUE(in(normal, t)) << t;
  for (const char* t : {"SCRIPT", "STYLE", "IFRAME", "TABLE", "FORM", "PRE", "DEL", "%"}) {
    EXPECT_FALSE(in(normal, t)) << t;
  }
  EXPECT_TRUE(in(restricted, "B"));
  EXPECT_FALSE(in(restricted, "P"));
  // 26 equals kTagSetCapacity, so TagSetHas returns false through its bounds check and never calls
  // test, which would throw for that position.
  EXPECT_FALSE(TagSetHas(*normal, 26));

  const Tag* p = r.Find("P");
  EXPECT_TRUE(p->allow_close);
  EXPECT_FALSE(p->balance_tags);
  const Tag* br = r.Find("BR");
  EXPECT_FALSE(br->allow_close);
  EXPECT_EQ(br->MakeClosingTag(), "");
  EXPECT_EQ(r.Find("DIV")->MakeClosingTag(), "</DIV>");
  const Tag* li = r.Find("LI");
  // One tag giving different answers for opening and closing means LI's answer comes from its clb
  // function, because line_break alone is a single bool.
  EXPECT_TRUE(li->CauseLineBreak(false));
  EXPECT_FALSE(li->CauseLineBreak(true));
  EXPECT_FALSE(r.Find("B")->CauseLineBreak(false));
}

TEST(TagAttributes, ParsingDecodingAndDuplicates) {
  // Traced: HREF is lower-cased and its single-quoted value decoded; title's unquoted value runs
  // to the blank, so its quote stays; the empty target is replaced by the later one, which leaves
  // four attributes, not five; checked ends at "/".
  auto attrs = ParseTagAttributes(" HREF = 'a&amp;b' title=x\"y target=\"\" target=top  checked/");
  ASSERT_EQ(attrs.size(), 4U);
  EXPECT_EQ(attrs[0].name, "href");
  EXPECT_EQ(attrs[0].value, "a&b");
  EXPECT_EQ(attrs[1].name, "title");
  EXPECT_EQ(attrs[1].value, "x\"y");
  EXPECT_EQ(attrs[2].name, "target");
  EXPECT_EQ(attrs[2].value, "top");  // an empty first value gives way
  EXPECT_EQ(attrs[3].name, "checked");

  // Decimal, lower- and upper-case hex and two named references decode; an unknown name, an empty
  // numeric reference and an entity with no semicolon stay as written.
  EXPECT_EQ(DecodeCharacterReferences("&#106;&#x61;&#X76;a&colon;&Tab;&bogus;&#;&amp"),
            "java:\t&bogus;&#;&amp");
  // Zero, a surrogate and a value past 0x10FFFF each become the same three-byte sequence instead
  // of being kept.
  EXPECT_EQ(DecodeCharacterReferences("&#0;&#xD800;&#1114112;"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TagAttributes, LinkSchemes) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Listed schemes are kept in any case, with outer blanks trimmed; a colon after a path or query
  // is kept as well. The refused cases hide a script scheme behind a tab, a leading control byte
  // or a leading non-ASCII sequence.
  const Case cases[] = {
      {"http://x.example/", "http://x.example/"},
      {" HTTPS://x.example/ ", "HTTPS://x.example/"},
      {"ftp://x", "ftp://x"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"news:comp.lang", "news:comp.lang"},
      {"x-postlink:c!f.3", "x-postlink:c!f.3"},
      {"x-userlink:bob", "x-userlink:bob"},
      {"/local/path?a=b:c", "/local/path?a=b:c"},
      {"page.html#x:y", "page.html#x:y"},
      {"java\tscript:alert(1)", nullptr},
      {"\x01javascript:alert(1)", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,x", nullptr},
      {"vbscript:x", nullptr},
      {"\xC2\xA0javascript:x", nullptr},
  };
  // The explicit length 13 is needed, because a plain char pointer would end the text at the
  // embedded NUL.
  EXPECT_FALSE(SafeLinkAddress(std::string_view("java\0script:x", 13)).has_value());
  for (const auto& c : cases) {
    auto r = SafeLinkAddress(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(TextRuns, WordRunsAndCounts) {
  // Five code points in six bytes; in the next line the first two code points take three bytes.
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5U);
  EXPECT_EQ(RunesToBytes("h\xC3\xA9llo", 2), 3U);
  EXPECT_EQ(RunesToBytes("ab", 5), 2U);
  EXPECT_EQ(RuneCount("\xFF\xC3"), 2U);  // broken bytes count one each

  // Hyphen and apostrophe are word characters, so "don't-stop" is one run of 10; it ends at "!".
  WordRun r = WordRunLength("don't-stop!! now");
  EXPECT_EQ(r.runes, 10U);
  EXPECT_TRUE(r.is_word);
  r = WordRunLength("!! now");
  EXPECT_EQ(r.runes, 3U);
  EXPECT_FALSE(r.is_word);
  // Three letters form the run; digits are not word characters, so the run stops at "1".
  r = WordRunLength("\xC3\xA9t\xC3\xA9" "123");
  EXPECT_EQ(r.runes, 3U);
  EXPECT_TRUE(r.is_word);
  r = WordRunLength("");
  EXPECT_EQ(r.runes, 0U);
  // "ab" is skipped, then "12" is a non-word run of 2 ending at "c".
  r = WordRunLengthAfterPrefix("ab12cd", 2);
  EXPECT_EQ(r.runes, 2U);
  EXPECT_FALSE(r.is_word);
  EXPECT_EQ(WordRunLengthAfterPrefix("ab", 5).runes, 0U);
  EXPECT_TRUE(IsRuneWord(U'\u00E9'));
  EXPECT_TRUE(IsRuneWord(U'\u4E2D'));
  EXPECT_FALSE(IsRuneWord(U'1'));
  EXPECT_FALSE(IsRuneWord(U'_'));
}

}  // namespace
}  // namespace hx::htmlcheck
