/*
 * Tests the HTML checker end to end through HxCheckText and HxNewHTMLChecker, using the shipped
 * configurations. Table cases pin the exact output for text, tags and attributes. Single tests
 * cover the call order Append, Finish, then the result getters, and also Reset, cancellation,
 * no-break wrapping and external links. Fixtures register fake rewriters in the global rewriter
 * registry before each test and remove them afterwards, so the tests can drive the parenthesis,
 * tag and word rewrite paths, including rewriters that ask for another pass.
 */
#include "htmlcheck/checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "htmlcheck/checker_config.h"
#include "htmlcheck/rewriter.h"

namespace hx {
namespace {

// A failed check is recorded as a non-fatal expectation with the error text, and "" is returned,
// so the other table rows still run.
std::string Check(std::string_view config, std::string_view text) {
  auto out = HxCheckText(Context::Background(), config, text);
  EXPECT_TRUE(out.has_value()) << out.error().What();
  return out.value_or("");
}

// One table row: the configuration name, the input, and the exact expected output.
struct Case {
  const char* config;
  const char* input;
  const char* expected;
};

class CheckerTable : public ::testing::TestWithParam<Case> {};

// The message names the configuration and the input, because many rows share one parameterised
// test.
TEST_P(CheckerTable, Output) {
  const Case& c = GetParam();
  EXPECT_EQ(Check(c.config, c.input), c.expected) << "config " << c.config << " input " << c.input;
}

const std::string k70Letters(70, 'a');

// Text, entities, wrapping.
INSTANTIATE_TEST_SUITE_P(
    Text, CheckerTable,
    ::testing::Values(
        Case{"post-body", "", ""},
        Case{"post-body", "a < b", "a &lt; b"},
        Case{"post-body", "x<<y", "x&lt;&lt;y"},
        Case{"post-body", "AT&T", "AT&amp;T"},
        Case{"post-body", "&lt; stays &amp;", "&amp;lt; stays &amp;amp;"},
        Case{"post-body", "  lead and trail  ", "  lead and trail"},
        Case{"post-body", "blanks before a break stay  \n\n", "blanks before a break stay  "},
        Case{"post-body", "one\n\ntwo", "one\r\n\r\ntwo"},
        Case{"post-body", "a\rb\n\rc", "a\r\nb\r\n\r\nc"},
        Case{"post-body",
             "The quick brown fox jumps over the lazy dog and keeps running far",
             "The quick brown fox jumps over the lazy dog and keeps \r\nrunning far"},
        Case{"post-body", "1234567890123456789012345678901234567890123456789012345678901234567890",
             "1234567890123456789012345678901234567890123456789012345\r\n678901234567890"},
        Case{"post-body",
             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
             "\r\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        // "end." keeps its full stop; a leading quote moves with its word.
        Case{"post-body", "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa end. \"next\"",
             "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa end. \r\n\"next\""},
        Case{"post-body", "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa abcd \"quoted",
             "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa abcd \r\n\"quoted"},
        // Columns count code points, not bytes.
        Case{"post-body", "ééééééééé ééééééééé ééééééééé ééééééééé ééééééééé ab cdef",
             "ééééééééé ééééééééé ééééééééé ééééééééé ééééééééé ab \r\ncdef"},
        Case{"post-from-email", "one\ntwo\n\n\nthree", "one two\r\n\r\nthree"},
        Case{"post-pseud", "no wrap at all in a pseudonym however long the line may be, really",
             "no wrap at all in a pseudonym however long the line may be, really"},
        Case{"escaper", "<b>\"it's\" & (x)</b>",
             "&lt;b&gt;&quot;it&#39;s&quot; &amp; (x)&lt;/b&gt;"},
        Case{"post-body", "\\<b> and \\(x)", "&lt;b&gt; and (x)"}));

// Tags: the tag set, balancing, closing, rejection.
INSTANTIATE_TEST_SUITE_P(
    Tags, CheckerTable,
    ::testing::Values(
        Case{"post-body", "<b>bold", "<b>bold</B>"},
        Case{"post-body", "</b> alone", "&lt;/b&gt; alone"},
        Case{"post-body", "<br/>", "&lt;br/&gt;"},
        Case{"post-body", "a<br>b</br>", "a<br>b&lt;/br&gt;"},
        Case{"post-body", "<p>para<p>more", "<p>para<p>more"},
        Case{"post-body", "<div>x", "<div>x</DIV>"},
        Case{"post-body", "<i><b>x</i>y</b>", "<i><b>x</i>y</b>"},
        Case{"post-body", "<B>x</b>", "<B>x</b>"},
        Case{"post-body", "<o:p>", "&lt;o:p&gt;"},
        Case{"post-from-email", "a<o:p>b", "ab"},
        Case{"post-body", "<blockquotes>", "&lt;blockquotes&gt;"},
        Case{"post-body", "<a href=", "&lt;a href="},
        Case{"post-body", "<script>alert(1)</script>",
             "&lt;script&gt;alert(1)&lt;/script&gt;"},
        Case{"post-from-email", "<script>alert(1)</script>", "alert(1)"},
        Case{"post-from-email", "<font color=red>x</font>", "x"},
        Case{"post-pseud", "<b>x</b><p>", "<b>x</b>&lt;p&gt;"},
        Case{"mail-post", "<b>bold</b> <script>x</script> <zork>", "bold x <zork>"},
        Case{"post-body", "<!-- a > b -->after", "after"},
        Case{"post-body", "<!-- never closed <b>x</b>", "&lt;!-- never closed <b>x</b>"},
        Case{"post-body", "<b title=\"a>b\">x</b>", "<b>x</b>"},
        Case{"post-body", "<b x<i>y</i>", "&lt;b x<i>y</i>"},
        Case{"post-body", "a <> b", "a &lt;&gt; b"},
        // The preview shows what the post will be: the same rules as the body.
        Case{"preview", "a <b>x</b> & y<br> 1 < 2", "a <b>x</b> &amp; y<br> 1 &lt; 2"},
        Case{"preview", "x <script>s</script> <i>it is", "x &lt;script&gt;s&lt;/script&gt; <i>it is</I>"},
        Case{"preview", "<a href=\"vbscript:x\">it</a><!-- c -->",
             "<a target=\"Wander\" rel=\"noopener noreferrer\">it</a>"},
        // Mail is plain text: tags and comments go, nothing is escaped.
        Case{"mail-post", "<a href=\"http://x.example/\">link</a> & <b>b</b>", "link & b"},
        Case{"mail-post", "a < b > c <!-- gone -->", "a < b > c "},
        Case{"mail-post", "one\n\ntwo <p>para", "one\r\n\r\ntwo para"}));

// Attributes: only listed ones survive, quoted and escaped; links get a
// target and rel; unsafe schemes lose the address.
INSTANTIATE_TEST_SUITE_P(
    Attributes, CheckerTable,
    ::testing::Values(
        Case{"post-body", "<a href=http://x.org/>x</a>",
             "<a href=\"http://x.org/\" target=\"Wander\" rel=\"noopener noreferrer\">x</a>"},
        Case{"post-body", "<A HREF='http://x.org/?a=1&amp;b=\"2\"' TARGET=\"top\">x</A>",
             "<A href=\"http://x.org/?a=1&amp;b=&quot;2&quot;\" target=\"top\" "
             "rel=\"noopener noreferrer\">x</A>"},
        Case{"post-body", "<a href=\"x\" target=\"\">x</a>",
             "<a href=\"x\" target=\"Wander\" rel=\"noopener noreferrer\">x</a>"},
        Case{"post-body", "<a href=\"javascript:alert(1)\" onclick=\"alert(1)\">x</a>",
             "<a target=\"Wander\" rel=\"noopener noreferrer\">x</a>"},
        Case{"post-body", "<a href=\"jav&#x09;ascript&colon;alert(1)\">x</a>",
             "<a target=\"Wander\" rel=\"noopener noreferrer\">x</a>"},
        Case{"post-body", "<a href=\" &#106;avascript:x\">x</a>",
             "<a target=\"Wander\" rel=\"noopener noreferrer\">x</a>"},
        Case{"post-body", "<a href=\"x-postlink:c!f.3.5\">x</a>",
             "<a href=\"x-postlink:c!f.3.5\" target=\"Wander\" rel=\"noopener noreferrer\">x</a>"},
        Case{"post-body", "<img src=\"data:image/png;base64,AAAA\" alt=\"a\" onerror=alert(1)>",
             "<img alt=\"a\">"},
        Case{"post-body", "<img src=/pic.png width=10 style=\"x:y\">",
             "<img src=\"/pic.png\" width=\"10\">"},
        Case{"post-body", "<font color=red size=\"+1\" face='<x>'>x</font>",
             "<font color=\"red\" size=\"+1\" face=\"&lt;x&gt;\">x</font>"},
        Case{"post-body", "<b style=\"color:red\" class=x>x</b>", "<b>x</b>"}));

// Before Finish, every result getter returns ErrNotYetFinished. After Finish, Append and a second
// Finish both fail. For "hi", Length counts 2 bytes and Lines counts 1, and an unused counter name
// reads 0 rather than an error.
TEST(Checker, ResultsBeforeFinishAndAppendAfterFinishFail) {
  auto c = HxNewHTMLChecker(Context::Background(), "post-body");
  ASSERT_TRUE(c.has_value());
  HTMLChecker& ch = **c;
  EXPECT_TRUE(ch.Value().error().Is(ErrNotYetFinished));
  EXPECT_TRUE(ch.Lines().error().Is(ErrNotYetFinished));
  EXPECT_TRUE(ch.Counter("x").error().Is(ErrNotYetFinished));
  ASSERT_TRUE(ch.Append("hi").has_value());
  ASSERT_TRUE(ch.Finish().has_value());
  EXPECT_EQ(ch.Append("more").error().message(), "the HTML checker has already finished");
  EXPECT_TRUE(ch.Finish().error().Is(ErrAlreadyFinished));
  EXPECT_EQ(*ch.Value(), "hi");
  EXPECT_EQ(*ch.Length(), 2U);
  EXPECT_EQ(*ch.Lines(), 1);
  EXPECT_EQ(*ch.Counter("nothing"), 0);
}

// An unknown name is reported when the checker is created, not later at Append.
TEST(Checker, UnknownConfiguration) {
  auto c = HxNewHTMLChecker(Context::Background(), "no-such");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "configuration no-such not found");
}

// A tag split across two Appends ("<b>bo" then "ld</b>") is still recognised, so the pieces are
// parsed as one stream. The "\n" comes out as "\r\n", giving 2 lines. Reset clears the text and
// the finished state but keeps the values set with SetContext. An empty finish then yields "" and
// 1 line.
TEST(Checker, AppendsJoinAndResetKeepsContext) {
  auto c = HxNewHTMLChecker(Context::Background(), "post-body");
  ASSERT_TRUE(c.has_value());
  HTMLChecker& ch = **c;
  ch.SetContext("k", std::string("v"));
  ASSERT_TRUE(ch.Append("<b>bo").has_value());
  ASSERT_TRUE(ch.Append("ld</b> one\n").has_value());
  ASSERT_TRUE(ch.Append("two").has_value());
  ASSERT_TRUE(ch.Finish().has_value());
  EXPECT_EQ(*ch.Value(), "<b>bold</b> one\r\ntwo");
  EXPECT_EQ(*ch.Lines(), 2);
  ch.Reset();
  EXPECT_TRUE(ch.Value().error().Is(ErrNotYetFinished));
  ASSERT_TRUE(ch.Finish().has_value());
  EXPECT_EQ(*ch.Value(), "");
  EXPECT_EQ(*ch.Lines(), 1);
  ASSERT_NE(ch.GetContext("k"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ch.GetContext("k")), "v");
}

// The check goes through a set, so duplicates in the returned list are not checked. Only the
// lower-case http and https addresses are expected. The link written with an upper-case "HTTP"
// scheme must not appear.
TEST(Checker, ExternalReferencesFromLinks) {
  auto c = HxNewHTMLChecker(Context::Background(), "post-body");
  ASSERT_TRUE(c.has_value());
  HTMLChecker& ch = **c;
  ASSERT_TRUE(ch.Append("<a href=\"http://a.example/x\">1</a> <a href=HTTP://b.example/>2</a> "
                        "<a href='https://a.example/x'>3</a><a href=\"http://a.example/x\">4</a>")
                  .has_value());
  ASSERT_TRUE(ch.Finish().has_value());
  auto refs = *ch.ExternalRefs();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()),
            (std::set<std::string>{"http://a.example/x", "https://a.example/x"}));
}

// The long input is appended before the cancel, and Append still succeeds. After the cancel,
// Finish fails with the context's message, and any later Append fails too.
TEST(Checker, CancelledContextStopsParsing) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto c = HxNewHTMLChecker(ctx, "post-body");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Append(std::string(100000, 'x')).has_value());
  cancel();
  auto r = (*c)->Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_FALSE((*c)->Append("more").has_value());
}

// Twelve "word " units make 60 columns, more than post-body's wrap width of 55. Inside <nobr> no
// "\r\n" may appear. After </nobr>, the same words must wrap again.
TEST(Checker, NoBreakHoldsLinesUntilClosed) {
  std::string words;
  for (int i = 0; i < 12; ++i) words += "word ";
  std::string out = Check("post-body", "<nobr>" + words + "</nobr> " + words);
  std::size_t close = out.find("</nobr>");
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(out.substr(0, close).find("\r\n"), std::string::npos) << out;
  EXPECT_NE(out.substr(close).find("\r\n"), std::string::npos) << out;
}

// Here 50 x's, a <wbr>, and 10 y's reach 60 columns. The <wbr> restarts the count, so only 10
// columns are used before " zz" and nothing wraps.
TEST(Checker, WordBreakInsideNoBreakRestartsTheColumn) {
  std::string fifty(50, 'x');
  // Without the restart the column would be 61 after </nobr> and "zz" would
  // go to a new line.
  EXPECT_EQ(Check("post-body", "<nobr>" + fifty + "<wbr>" + std::string(10, 'y') + "</nobr> zz"),
            "<nobr>" + fifty + "<wbr>" + std::string(10, 'y') + "</nobr> zz");
  // Without <wbr> the line is past 55 when </nobr> closes. The space before "zz" therefore becomes
  // the line break.
  EXPECT_EQ(Check("post-body", "<nobr>" + fifty + std::string(10, 'y') + "</nobr> zz"),
            "<nobr>" + fifty + std::string(10, 'y') + "</nobr>\r\nzz");
}

// Line-breaking tags count only as the start of a new line for wrapping. No "\r\n" is added for
// them.
TEST(Checker, LineBreakingTagsRestartTheColumn) {
  // 50 columns, then <li> restarts the count, so 20 more fit on the line.
  std::string fifty(50, 'x');
  EXPECT_EQ(Check("post-body", fifty + "<li>" + std::string(20, 'y')),
            fifty + "<li>" + std::string(20, 'y'));
  // </li> does not restart it.
  EXPECT_EQ(Check("post-body", fifty + "</li>" + std::string(20, 'y')),
            fifty + "</li>\r\n" + std::string(20, 'y'));
}

// A rewriter standing in for the link and emoticon rewriters plugged in
// later: knows the user "alice", turns ":)" into a smile (asking for another
// pass) and marks "<5>" as a post link.
class FakeRewriter final : public htmlcheck::Rewriter {
 public:
  // The name chooses the behaviour, so one class stands in for three registered rewriters.
  explicit FakeRewriter(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // Returning nullopt leaves the text unchanged. The last MarkupData field set to true asks for
  // the result to be scanned again.
  std::optional<htmlcheck::MarkupData> Rewrite(const htmlcheck::CheckerContext&,
                                               std::string_view text,
                                               htmlcheck::RewriterServices& s) const override {
    // The anchor tail is read through the services. With post-body this yields the configured
    // TARGET="Wander", as the test below expects.
    if (name_ == "userlink" && text == "alice") {
      return htmlcheck::MarkupData{
          "<a href=\"x-userlink:alice\" " + s.RewriterAttrValue("ANCHORTAIL") + ">", "alice",
          "</a>", false};
    }
    if (name_ == "postlink" && text == "5") {
      // The internal reference is recorded as a side effect of the rewrite.
      // CountersAndInternalRefs reads it back from the checker.
      s.AddInternalRef("c!f.3.5");
      return htmlcheck::MarkupData{"<a href=\"x-postlink:c!f.3.5\">", "5", "</a>", false};
    }
    if (name_ == "emoticon") {
      // Only the first ":)" is replaced per call. Asking for another pass lets the next one be
      // found, so "there:)x" is also rewritten.
      std::size_t p = text.find(":)");
      if (p == std::string_view::npos) return std::nullopt;
      std::string t(text);
      t.replace(p, 2, "\xF0\x9F\x98\x8A");
      return htmlcheck::MarkupData{"", t, "", true};
    }
    return std::nullopt;
  }

 private:
  std::string name_;
};

// Registration is global, so TearDown removes all three names. Tests outside this fixture must see
// the built-in rewriters only.
class CheckerWithRewriters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"userlink", "postlink", "emoticon"}) {
      htmlcheck::RegisterRewriter(std::make_shared<FakeRewriter>(n));
    }
  }
  void TearDown() override {
    for (const char* n : {"userlink", "postlink", "emoticon"}) htmlcheck::UnregisterRewriter(n);
  }
};

// "(bob)" is untouched because the fake returns nullopt for it. In "<5>" the brackets are escaped
// as text while the inner "5" is offered to the tag rewriters and becomes a link.
TEST_F(CheckerWithRewriters, ParenTagAndTokenRewrites) {
  EXPECT_EQ(Check("post-body", "hi (alice) and (bob)"),
            "hi (<a href=\"x-userlink:alice\" TARGET=\"Wander\">alice</a>) and (bob)");
  EXPECT_EQ(Check("post-body", "see <5> there"),
            "see &lt;<a href=\"x-postlink:c!f.3.5\">5</a>&gt; there");
  EXPECT_EQ(Check("post-body", "Hi :) there:)x"), "Hi \xF0\x9F\x98\x8A there\xF0\x9F\x98\x8Ax");
  // Nested groups: the outer one is offered first, then the inner ones.
  EXPECT_EQ(Check("post-body", "x ( (alice) y)"),
            "x ( (<a href=\"x-userlink:alice\" TARGET=\"Wander\">alice</a>) y)");
  // A "(" inside a token opens no group.
  EXPECT_EQ(Check("post-body", "x ((alice) y)"), "x ((alice) y)");
  // An escaped parenthesis is never a group.
  EXPECT_EQ(Check("post-body", "\\(alice)"), "(alice)");
}

// userlink matched twice and postlink once. The two emoticon rewrites ask for a rescan, so they
// add nothing to the emoticon counter. Reset clears the counters along with the text.
TEST_F(CheckerWithRewriters, CountersAndInternalRefs) {
  auto c = HxNewHTMLChecker(Context::Background(), "post-body");
  ASSERT_TRUE(c.has_value());
  HTMLChecker& ch = **c;
  ASSERT_TRUE(ch.Append("(alice) <5> (alice) :) :)").has_value());
  ASSERT_TRUE(ch.Finish().has_value());
  EXPECT_EQ(*ch.Counter("userlink"), 2);
  EXPECT_EQ(*ch.Counter("postlink"), 1);
  EXPECT_EQ(*ch.Counter("emoticon"), 0);  // passes that ask for a rescan are not counted
  EXPECT_EQ(*ch.InternalRefs(), std::vector<std::string>{"c!f.3.5"});
  ch.Reset();
  ASSERT_TRUE(ch.Finish().has_value());
  EXPECT_EQ(*ch.Counter("userlink"), 0);
}

// A word rewriter that asks for another pass: a typo fixed with markup, a
// word turned into a script tag, and two that would never stop asking.
class RescanningWords final : public htmlcheck::Rewriter {
 public:
  // Every result asks for another pass. "again" returns the same text forever, and "grow" doubles
  // its text at each pass.
  std::string Name() const override { return "spelling"; }
  std::optional<htmlcheck::MarkupData> Rewrite(const htmlcheck::CheckerContext&,
                                               std::string_view text,
                                               htmlcheck::RewriterServices&) const override {
    if (text == "teh") return htmlcheck::MarkupData{"<b>", "the", "</b>", true};
    if (text == "evil") return htmlcheck::MarkupData{"", "<script>x</script>", "", true};
    if (text == "again") return htmlcheck::MarkupData{"", "again", "", true};
    if (text == "grow") return htmlcheck::MarkupData{"", "grow grow", "", true};
    return std::nullopt;
  }
};

class CheckerWithRescanningWords : public ::testing::Test {
 protected:
  void SetUp() override { htmlcheck::RegisterRewriter(std::make_shared<RescanningWords>()); }
  void TearDown() override { htmlcheck::UnregisterRewriter("spelling"); }
};

// Uses "preview", whose rules the surrounding tests show match post-body. A replacement joins the
// rest of its token, so "teh," keeps its comma and "see:teh!x" keeps both neighbours.
TEST_F(CheckerWithRescanningWords, ReplacementIsParsedAgainWithTheRestOfTheToken) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row cases[] = {
      // The markup goes through the tag rules like the caller's own.
      {"teh cat", "<b>the</b> cat"},
      {"-teh, and", "-<b>the</b>, and"},
      {"see:teh!x", "see:<b>the</b>!x"},
      {"<i>teh</i>", "<i><b>the</b></i>"},
      // A tag the set does not allow stays text.
      {"an evil word", "an &lt;script&gt;x&lt;/script&gt; word"},
      {"evil.", "&lt;script&gt;x&lt;/script&gt;."},
      // A rewriter that keeps asking ends up written as text.
      {"again and", "again and"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check("preview", c.in), c.out) << c.in;
  }
  // One whose text grows at every pass stops too, with bounded output.
  auto grown = HxCheckText(Context::Background(), "preview", "grow x");
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(grown->ends_with(" x")) << grown->substr(grown->size() - std::min<std::size_t>(grown->size(), 40));
  EXPECT_LT(grown->size(), std::size_t{8} << 20);
}

// The list is compared in map order, which is sorted order. A record without a name must fail the
// parse, and an empty anchorTail must be replaced by the default.
TEST(CheckerConfigs, ShippedConfigurations) {
  auto names = htmlcheck::CheckerConfigNames();
  EXPECT_EQ(names, (std::vector<std::string>{"escaper", "mail-post", "post-body",
                                             "post-from-email", "post-pseud", "preview"}));
  const auto* body = htmlcheck::FindCheckerConfig("post-body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->WordWrap, 55);
  EXPECT_EQ(body->AnchorTail, "TARGET=\"Wander\"");
  EXPECT_EQ(body->TagRewriters,
            (std::vector<std::string>{"emoticon_tag", "postlink", "userlink", "email", "url"}));
  auto bad = htmlcheck::ParseCheckerConfigs("configs: [ {wordWrap: 3} ]");
  EXPECT_FALSE(bad.has_value());
  auto parsed = htmlcheck::ParseCheckerConfigs("configs:\n  - name: x\n    anchorTail: ''\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)[0].AnchorTail, "TARGET=\"Wander\"");
}

}  // namespace
}  // namespace hx
