// The hexmoor-htmlcheck program run as a user runs it: text on standard
// input, a configuration name, the output and the counters on standard
// output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.h"

namespace hx {
namespace {

// One run of the program: its arguments, its standard input and the exit code, standard output and
// standard error it should give.
struct ToolCase {
  const char* label;
  std::vector<std::string> args;
  std::string input;
  int exit_code;
  std::string out;  // the whole standard output, or a piece of it when `piece`
  const char* err;  // a piece of standard error ("" when it must be empty)
  bool piece = false;
};

TEST(HtmlcheckTool, RunsTextThroughAConfiguration) {
  // The test is skipped, not failed, when the program has not been built.
  auto tool = testing::BuiltProgram("hexmoor-htmlcheck");
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "hexmoor-htmlcheck is not built";
  // The six counters printed after every post-body run, in this order; all are zero for these
  // inputs.
  const std::string counters_body =
      "-- counter emoticon: 0\n-- counter email: 0\n-- counter url: 0\n"
      "-- counter emoticon_tag: 0\n-- counter postlink: 0\n-- counter userlink: 0\n";
  const ToolCase cases[] = {
      {"a link is kept, gets the anchor tail and is listed as an external reference",
       {"post-body"},
       "<a href=\"http://x.com/\">x</a>",
       0,
       "<a href=\"http://x.com/\" target=\"Wander\" rel=\"noopener noreferrer\">x</a>\n"
       "-- lines: 1\n-- length: 71\n" +
           counters_body + "-- external: http://x.com/\n",
       ""},
      {"two links, one of them twice: each address listed once, in order",
       {"post-body"},
       "<a href=\"https://b.example/p?q=1\">b</a> <a href=\"http://a.example/\">a</a> "
       "<a href=\"http://a.example/\">a</a>",
       0,
       "<a href=\"https://b.example/p?q=1\" target=\"Wander\" rel=\"noopener noreferrer\">b</a>"
       " <a href=\"http://a.example/\" target=\"Wander\" rel=\"noopener noreferrer\">a</a>"
       " <a href=\"http://a.example/\" target=\"Wander\" rel=\"noopener noreferrer\">a</a>\n"
       "-- lines: 1\n-- length: 233\n" +
           counters_body + "-- external: http://a.example/\n-- external: https://b.example/p?q=1\n",
       ""},
      {"plain text is escaped and wrapped; the counters are listed",
       {"post-body"},
       "a < b & c\nline two",
       0,
       "a &lt; b &amp; c\r\nline two\n-- lines: 2\n-- length: 26\n" + counters_body,
       ""},
      {"--text-only prints the output alone",
       {"--text-only", "post-pseud"},
       "<b>bold</b> <i>gone",
       0,
       "<b>bold</b> <i>gone</I>",
       ""},
      {"the spelling counter of the preview counts misspelt words",
       {"preview"},
       "the qzxwv and the vbnmq",
       0,
       "-- counter spelling: 2\n",
       "",
       true},
      {"an unknown configuration is a usage error",
       {"no-such-config"},
       "text",
       2,
       "",
       "configuration no-such-config not found"},
      {"no configuration at all is a usage error",
       {},
       "text",
       2,
       "",
       "usage: hexmoor-htmlcheck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = testing::RunProgram(tool, c.args, c.input);
    // Checked separately so that a crash shows up as a signal, not just as a wrong exit code.
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // A piece only has to appear somewhere in the output, so the preview case can ignore the other
    // counters.
    if (c.piece) {
      EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    // An empty err means standard error must be empty, not that anything is allowed.
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace hx
