// HTML resources: cutting documents into title and body, the external
// resource directory over the built-in set, and framed documents under /fext/.
#include "ui/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "routes.h"
#include "testing/support.h"
#include "testing/web_support.h"
#include "ui/static.h"

namespace hx::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The title keeps its tags as literal text. The body serializer quotes every attribute, writes
// void tags without end tags, keeps comments and leaves script text unescaped.
TEST(BreakUpHTML, TitleAndBody) {
  auto p = breakUpHTML(
      "<html><head><title>A &amp; <b>B</b></title></head>"
      "<body class=x><p id=\"q\" title='say \"hi\"'>One<br>two &lt;3</p><!-- note --><script>if (a<b) x();</script>"
      "<img src=a.png alt=\"\"></body></html>");
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->title, "A & <b>B</b>");
  EXPECT_EQ(p->body,
            "<p id=\"q\" title=\"say &quot;hi&quot;\">One<br>two &lt;3</p><!-- note --><script>if (a<b) x();</script>"
            "<img src=\"a.png\" alt=\"\">");
}

// The parser merges the second body into the first; offset filtering then leaves only
// "<p>two</p>".
TEST(BreakUpHTML, LaterElementsWin) {
  auto p = breakUpHTML(
      "<html><head><title>first</title><title>second</title></head><body><p>one</p></body>"
      "<body><p>two</p></body></html>");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "second");
  EXPECT_EQ(p->body, "<p>two</p>");
  // A "<body" inside a comment or a script is not a second body.
  auto q = breakUpHTML("<body><!-- <body> --><p>one</p><script>\"<body>\"</script></body>");
  ASSERT_TRUE(q);
  // With one real body, all of its children survive, including the comment and script.
  EXPECT_EQ(q->body, "<!-- <body> --><p>one</p><script>\"<body>\"</script>");
}

// Bare text gets implied html and body elements, so it becomes the body. The 3000 nested spans
// check the iterative serializer, which still closes each span.
TEST(BreakUpHTML, FragmentsAndDepth) {
  auto p = breakUpHTML("just text");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "");
  EXPECT_EQ(p->body, "just text");
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "<span>";
  auto d = breakUpHTML(deep + "x");
  ASSERT_TRUE(d);
  EXPECT_THAT(d->body, HasSubstr("x</span>"));
}

// Parameters stay in the returned type; names with no known extension give "", which
// ContentTypeFor replaces with a generic binary type.
TEST(MimeTypes, FromFilename) {
  EXPECT_EQ(mimeTypeFromFilename("notes.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mimeTypeFromFilename("A.PNG"), "image/png");
  EXPECT_EQ(mimeTypeFromFilename("README"), "");
  EXPECT_EQ(mimeTypeFromFilename("x.unknownext"), "");
  EXPECT_EQ(mimeTypeFromFilename("dir.d/file"), "");
  EXPECT_EQ(ContentTypeFor("README"), "application/octet-stream");
}

// TearDown restores the saved configuration and reopens resources, so later tests see no external
// directory.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetUpWebLayer();
    saved_ = GlobalConfig();
  }
  void TearDown() override {
    SetGlobalConfigForTesting(saved_, CommandLine(), GlobalComputedConfig());
    ASSERT_TRUE(setupResources());
  }
  // An ASSERT inside this helper returns only from the helper, not from the calling test.
  void Use(std::string resources, std::string content) {
    HxConfig cfg = saved_;
    cfg.resources.external_resource_path = std::move(resources);
    cfg.resources.external_content_path = std::move(content);
    SetGlobalConfigForTesting(cfg, CommandLine(), GlobalComputedConfig());
    ASSERT_TRUE(setupResources());
  }
  HxConfig saved_;
};

TEST_F(ResourcesTest, BuiltInDocumentsHaveTitleAndBody) {
  for (const char* name : {"policy.html", "useragreement.html"}) {
    auto p = HxLoadHTMLResource(name);
    ASSERT_TRUE(p) << name << ": " << p.error().What();
    EXPECT_FALSE(p->title.empty()) << name;
    EXPECT_THAT(p->body, HasSubstr("<p>")) << name;
  }
  // Names absent from both sources fail.
  EXPECT_FALSE(HxLoadHTMLResource("missing.html"));
}

TEST_F(ResourcesTest, ExternalDirectoryReplacesBuiltIns) {
  hx::testing::Sandbox box;
  // This fragment has no html or head, yet the title is still found.
  box.Write("policy.html", "<title>Our Rules</title><p>Be kind.</p>");
  Use(box.path().string(), "");
  auto p = HxLoadHTMLResource("policy.html");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "Our Rules");
  EXPECT_EQ(p->body, "<p>Be kind.</p>");
  // A file absent from the external directory falls back to the built-in version.
  auto fallback = HxLoadHTMLResource("useragreement.html");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->title, "User Agreement");
  // Nothing outside the directory is reachable; such a name falls back too.
  EXPECT_FALSE(HxLoadHTMLResource("../../etc/hostname"));
}

// A plain file or a missing path given as the resource directory still leaves the built-ins
// loadable.
TEST_F(ResourcesTest, UnusableDirectoryIsIgnored) {
  hx::testing::Sandbox box;
  box.Write("plain.txt", "x");
  Use((box.path() / "plain.txt").string(), "");
  EXPECT_TRUE(HxLoadHTMLResource("policy.html"));
  Use((box.path() / "nowhere").string(), "");
  EXPECT_TRUE(HxLoadHTMLResource("policy.html"));
}

TEST_F(ResourcesTest, FramedExternalDocuments) {
  hx::testing::Sandbox box;
  box.Write("notes.html", "<html><head><title>Notes &lt;1&gt;</title></head><body><h2>Hello</h2></body></html>");
  box.Write("notes.txt", "plain");
  box.Write("README", "plain");
  Use("", box.path().string());
  HxSessionStore store(std::chrono::hours(1));
  // The rate limiter is set generously so it does not affect these requests.
  auto t = setupRoutesWith(&store, std::make_shared<RateLimiter>(RateLimiter::Options{1000.0, 0, std::chrono::minutes(3)}));
  ASSERT_TRUE(t) << t.error().What();
  testing::Browser b(t->router->Root());
  testing::Reply r = b.Get("/fext/notes.html");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("<h2>Hello</h2>"));
  // The heading shows the title escaped.
  EXPECT_THAT(r.body, HasSubstr("Notes &lt;1&gt;</h1>"));  // the title is text, never markup
  EXPECT_THAT(testing::TitleOf(r.body), HasSubstr("Notes &lt;1&gt;"));
  r = b.Get("/fext/notes.txt");
  EXPECT_THAT(r.body, HasSubstr("Unknown MIME Type: text/plain"));
  r = b.Get("/fext/README");
  // README has no extension, so its type is empty.
  EXPECT_THAT(r.body, HasSubstr("Unknown MIME Type: "));
  EXPECT_THAT(r.body, Not(HasSubstr("Unknown MIME Type: text")));
  // A missing file yields an error status and none of the other document's content.
  r = b.Get("/fext/missing.html");
  EXPECT_NE(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("<h2>Hello</h2>")));
}

}  // namespace
}  // namespace hx::ui
