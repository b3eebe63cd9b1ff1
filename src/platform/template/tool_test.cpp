// The hexmoor-template program run as a user runs it: checking a folder of
// templates, and rendering one with JSON data from standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.h"

namespace hx {
namespace {

struct ToolCase {
  const char* label;
  std::vector<std::string> args;  // "DIR" stands for the folder of templates
  std::string input;
  int exit_code;
  std::string out;  // the whole standard output
  std::string err;  // the whole standard error
};

TEST(TemplateTool, ChecksAndRendersAFolder) {
  auto tool = testing::BuiltProgram("hexmoor-template");
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "hexmoor-template is not built";
  testing::Sandbox sb;
  sb.Write("t/good.jinja", "Hello {{ name }}!\n{% for i in items %}[{{ i }}]{% endfor %}\n");
  sb.Write("t/sub/inner.jinja", "{% if n is defined and n > 1 %}many{% else %}one{% endif %}");
  sb.Write("t/fails.jinja", "a long page\nthat renders\n{{ 1 / 0 }} and goes on");
  sb.Write("t/deep.jinja", "A{{ missing.x }}B");
  sb.Write("t/notes.txt", "{{ never read");
  sb.Write("bad/ok.jinja", "fine {{ x }}");
  sb.Write("bad/broken.jinja", "line one\nline two {{ oops(\n");
  sb.Write("bad/z/unclosed.jinja", "{% if x %}\n\nno end");
  const std::string t = (sb / "t").string();
  const std::string bad = (sb / "bad").string();
  const ToolCase cases[] = {
      {"a folder whose templates all parse", {"--check", t}, "", 0,
       "4 templates checked, 0 with errors\n", ""},
      {"each broken template is named with its line, in name order",
       {"--check", bad},
       "",
       1,
       "template \"broken\", line 2: syntax error: unexpected end of template, expected '}}'\n"
       "template \"z/unclosed\", line 3: syntax error: unexpected end of template, "
       "expected 'elif' or 'else' or 'endif'\n"
       "3 templates checked, 2 with errors\n",
       ""},
      {"--check of a missing folder", {"--check", (sb / "none").string()}, "", 2, "",
       (sb / "none").string() + " is not a directory\n"},
      {"a render with JSON data escapes it",
       {t, "good"},
       "{\"name\": \"<W&>\", \"items\": [1, \"b\", 2.5]}",
       0,
       "Hello &lt;W&amp;&gt;!\n[1][b][2.5]",  // the last newline of a template is dropped
       ""},
      {"--text renders without escaping", {"--text", t, "good"},
       "{\"name\": \"<W&>\", \"items\": []}", 0, "Hello <W&>!\n", ""},
      {"a template in a sub-folder, no data", {t, "sub/inner"}, "", 0, "one", ""},
      {"a failing render prints only the error, none of the page",
       {t, "fails"},
       "{}",
       1,
       "",
       "template \"fails\", line 3: division by zero\n"},
      {"an undefined name fails the render before any output", {t, "deep"}, "{}", 1, "",
       "template \"deep\", line 1: 'missing' is undefined\n"},
      {"data that is not a JSON object", {t, "good"}, "[1, 2]", 2, "",
       "the JSON data must be an object\n"},
      {"a template that does not exist", {t, "nothere"}, "{}", 1, "",
       "template \"nothere\" not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = testing::RunProgram(tool, c.args, c.input);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace hx
