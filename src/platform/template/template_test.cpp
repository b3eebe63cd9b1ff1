/*
 * Tests the template engine through its public API. Table-driven cases check exact output, error
 * text that names the template and line, and that malformed sources fail instead of crashing.
 * Other tests cover host objects, functions, filters, tests and globals; plain-text mode; loader
 * chains and name checks; reloading of changed files; sink chunking and sink errors; context
 * cancellation; concurrent renders; and the JSON parser used for test data. Most cases compile an
 * inline source named "t" with FromString, and MapLoader libraries provide any templates those
 * sources include.
 */
#include "platform/template/template.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/template/json.h"
#include "platform/template/template_cases.h"
#include "testing/support.h"

namespace hx::tmpl {
namespace {

using ::testing::HasSubstr;

// Merges `extra` over the shared case library, where an entry in `extra` replaces a library entry
// with the same name, and serves the result from memory.
std::shared_ptr<const Loader> Library(std::map<std::string, std::string, std::less<>> extra = {}) {
  auto all = testcases::kLibrary;
  for (auto& [k, v] : extra) all[k] = v;
  return std::make_shared<MapLoader>(std::move(all));
}

// Parses JSON test data. A parse failure or a non-map value records a test failure and gives an
// empty Map, so the case still runs.
Map Data(const char* json) {
  auto v = ParseJson(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v && v->IsMap() ? v->AsMap() : Map();
}

// Compiles outside the cache under the name "t", which is why expected messages say `template
// "t"`.
Result<std::string> RenderSource(const TemplateSet& set, const std::string& source,
                                 const Map& vars = {}) {
  auto t = set.FromString("t", source);
  if (!t) return std::unexpected(t.error());
  return t->RenderToString(vars);
}

TEST(TemplateCases, RenderExactlyAsExpected) {
  TemplateSet set(Options{Library()});
  for (const auto& c : testcases::kCases) {
    SCOPED_TRACE(c.name);
    auto out = RenderSource(set, c.source, Data(c.data));
    if (!out.has_value()) {
      // Reports the failure and continues, so one run shows every case that does not render.
      ADD_FAILURE() << out.error().What();
      continue;
    }
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(TemplateErrors, NameTemplateAndLine) {
  struct ErrCase {
    const char* source;
    const char* message;
  };
  const ErrCase cases[] = {
      {"{{ nope }}", R"(template "t", line 1: 'nope' is undefined)"},
      {"a\n\n{{ u.missing }}", R"(template "t", line 3: 'dict object' has no attribute 'missing')"},
      {"{{ u.missing.deeper }}", "line 1: 'dict object' has no attribute 'missing'"},
      {"{% if nope %}x{% endif %}", "line 1: 'nope' is undefined"},
      {"{% for x in nope %}{% endfor %}", "line 1: 'nope' is undefined"},
      {"{{ nope|upper }}", "line 1: 'nope' is undefined"},
      {"{{ nope + 1 }}", "line 1: 'nope' is undefined"},
      {"{{ u.name.x is defined or nope }}", "line 1: 'nope' is undefined"},
      {"{% if x %}\nno end", R"(template "t", line 2: syntax error: unexpected end of template, expected 'elif' or 'else' or 'endif')"},
      {"{% for x in y %}{% endif %}", "line 1: syntax error: unexpected 'endif'"},
      {"line\n{{ x|nofilter }}", R"(template "t", line 2: syntax error: no filter named 'nofilter')"},
      {"{{ x is notatest }}", "syntax error: no test named 'notatest'"},
      {"{% frobnicate %}", "syntax error: unknown tag 'frobnicate'"},
      {"{{ 1 + }}", "syntax error: unexpected '}}', expected an expression"},
      {"{{ 'open }}", "syntax error: unterminated string"},
      {"{{ x", "syntax error: unexpected end of template, expected '}}'"},
      {"{# never closed", "syntax error: missing end of comment tag"},
      {"{% raw %} never closed", "syntax error: missing end of raw directive"},
      {"{% block a %}{% endblock %}{% block a %}{% endblock %}", "block 'a' defined twice"},
      {"{{ 1 / 0 }}", "line 1: division by zero"},
      {"{{ 1 // 0 }}", "integer division or modulo by zero"},
      {"{{ 9223372036854775807 + 1 }}", "line 1: integer overflow"},
      {"{{ 1 + 'a' }}", "unsupported operand type(s) for +: 'int' and 'str'"},
      {"{{ 'a' < 1 }}", "'<' not supported between instances of 'str' and 'int'"},
      {"{{ 'x' * 100000000 }}", "repetition result too large"},
      {"{{ range(1, 5, 0) }}", "range() arg 3 must not be zero"},
      {"{{ 5() }}", "'int' object is not callable"},
      {"{% set a, b = [1, 2, 3] %}", "too many values to unpack (expected 2)"},
      {"{{ super() }}", "super() is only available inside a block"},
      {"{% include 'nothere' %}", R"(template "t", line 1: template "nothere" not found)"},
      {"{% include 'bad' %}", R"(template "bad", line 3: 'undefined_var' is undefined)"},
      {"{% import 'macros' as m %}{{ m.nothing() }}", "has no method 'nothing'"},
      {"{% from 'macros' import nothing %}", "does not export the requested name 'nothing'"},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "macro 'm' takes not more than 1 argument(s)"},
      {"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "macro 'm' takes no keyword argument 'b'"},
      {"{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}{{ r(0) }}", "nested too deeply"},
      {"{% include 'self' %}", "nested too deeply"},
      {"{% extends 'loop' %}", "extend each other too deeply"},
      {"{{ [1][5] }}", "'list object' has no element 5"},
      {"{{ ''|first }}", "No first item, sequence was empty."},
      {"{{ x.y.z }}", "'int object' has no attribute 'y'"},
  };
  TemplateSet set(Options{Library({{"bad", "ok\n\n{{ undefined_var }}"},
                                   {"self", "{% include 'self' %}"},
                                   {"loop", "{% extends 'loop' %}"}})});
  // `x` is an int, which makes "x.y.z" fail on the int. `u` is a map with only `name`, which makes
  // the "missing" lookups fail.
  Map vars{{"u", Value(Map{{"name", Value("n")}})}, {"x", Value(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = RenderSource(set, c.source, vars);
    // Stops at the first source that unexpectedly renders, and prints its output.
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_THAT(out.error().What(), HasSubstr(c.message));
    // Every one of these failures must carry kTemplateError, including the one from including a
    // missing template.
    EXPECT_TRUE(out.error().Is(kTemplateError));
  }
}

TEST(TemplateErrors, GarbageNeverCrashes) {
  TemplateSet set(Options{Library()});
  // Five thousand nested parentheses make a well-formed expression, yet it is expected to fail, so
  // nesting this deep must be refused rather than recursed into.
  std::string deep_parens = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  std::string deep_ifs;
  // Five hundred unclosed ifs test both depth and the missing end tag.
  for (int i = 0; i < 500; ++i) deep_ifs += "{% if true %}";
  std::string deep_not = "{{ " + std::string(0, ' ');
  for (int i = 0; i < 5000; ++i) deep_not += "not ";
  deep_not += "x }}";
  std::string deep_minus = "{{ " + std::string(5000, '-') + "1 }}";
  std::string deep_list = "{{ " + std::string(5000, '[') + " }}";
  for (const std::string& src :
       {deep_parens, deep_ifs, deep_not, deep_minus, deep_list, std::string("{{ }}"),
        std::string("{% %}"), std::string("{%- -%}"), std::string("{{ 'a' 'b }}"),
        std::string("{{ x[:::] }}"), std::string("{{ \"\\u12\" }}"), std::string("{{ 0x }}"),
        std::string("{{ 99999999999999999999 }}"), std::string("{% for %}"),
        std::string("{% macro %}"), std::string("{% set %}"), std::string("\xff\xfe{{ \x01 }}"),
        std::string("{% from 'x' import %}"), std::string("{{ a.b.c.d(e=f, g)|h(i) }}")}) {
    // No variables are passed, so a source that parses still fails on its undefined names.
    auto out = RenderSource(set, src);
    // Only the first 40 characters are printed, because the deep sources are thousands of
    // characters long.
    EXPECT_FALSE(out.has_value()) << src.substr(0, 40);
  }
}

// A host record exposed by attributes and methods, like the request
// context the pages receive.
class FakeUser final : public Object {
 public:
  explicit FakeUser(std::string name) : name_(std::move(name)) {}
  std::string TypeName() const override { return "User"; }
  // An unknown attribute gives nullopt; the engine then reports it as missing, or `is defined`
  // gives False.
  std::optional<Value> GetAttr(std::string_view n) const override {
    if (n == "Name") return Value(name_);
    return std::nullopt;
  }
  Result<Value> CallMethod(std::string_view n, const Args& args) const override {
    if (n == "IsAnon") return Value(name_.empty());
    // Unknown method names go to the base Object; the test below checks the resulting "has no
    // method" message.
    return Object::CallMethod(n, args);
  }

 private:
  std::string name_;
};

class FakeContext final : public Object {
 public:
  std::string TypeName() const override { return "Context"; }
  std::optional<Value> GetAttr(std::string_view n) const override {
    if (n == "Path") return Value("/comm/x");
    return std::nullopt;
  }
  Result<Value> CallMethod(std::string_view n, const Args& args) const override {
    // The title contains &, ', < and >, so one call shows every escape autoescape applies.
    if (n == "FrameTitle") return Value("Tom & Jerry's <Club>");
    if (n == "CurrentUser") return Value(std::make_shared<FakeUser>("ann"));
    // Fails with HTTP status 403 attached, so the test can check that the status survives the
    // template error wrapping.
    if (n == "Denied") return Fail(Error("no access to this conference").WithStatus(403));
    if (n == "Echo") {
      // Reads argument 0 as a string and passes a conversion failure on as the method's error.
      auto s = args.String(0, "text", "Echo");
      if (!s) return std::unexpected(s.error());
      return Value(*s + "!");
    }
    return Object::CallMethod(n, args);
  }
};

TEST(TemplateHost, ObjectsFunctionsFiltersAndGlobals) {
  TemplateSet set(Options{Library()});
  set.AddFunction("iif", [](const Args& a) -> Result<Value> {
    // Checks the argument count first, so the positional[1] and positional[2] reads below stay in
    // range.
    if (a.size() != 3) return Fail("iif needs 3 arguments");
    return a.positional[0].Truthy() ? a.positional[1] : a.positional[2];
  });
  set.AddFunction("MakeIntRange", MakeIntRange);
  set.AddFilter("shout", [](const Args& a) -> Result<Value> {
    return Value(a.positional[0].ToString() + "!");
  });
  set.AddTest("short", [](const Args& a) -> Result<Value> {
    return Value(a.positional[0].ToString().size() < 4);
  });
  set.AddGlobal("HexmoorVersion", Value("0.2.1"));

  Map vars{{"ctx", Value(std::make_shared<FakeContext>())}, {"HexmoorVersion", Value("shadowed")}};
  struct HostCase {
    const char* source;
    const char* expected;
  };
  // Autoescape is on by default: host strings are escaped unless marked safe, and an object prints
  // as `<User object>`, escaped.
  const HostCase cases[] = {
      {"{{ ctx.FrameTitle() }}", "Tom &amp; Jerry&#39;s &lt;Club&gt;"},
      {"{{ ctx.FrameTitle()|safe }}", "Tom & Jerry's <Club>"},
      {"{{ ctx.CurrentUser().Name }} {{ ctx.CurrentUser().IsAnon() }} {{ ctx.Path }}",
       "ann False /comm/x"},
      {"{% set u = ctx.CurrentUser() %}{{ u }} {{ u.Name|upper }} {{ u.Nick is defined }}",
       "&lt;User object&gt; ANN False"},
      {"{{ ctx.Echo('a<b') }}", "a&lt;b!"},
      {"{{ iif(1 > 2, 'a', 'b') }}{{ 'x'|shout }}{{ 'abc' is short }}{{ 'abcd' is short }}",
       "bx!TrueFalse"},
      {"{{ HexmoorVersion }}", "shadowed"},
      {"{% for i in MakeIntRange(1, 32, 1) %}{{ i }}{{ ',' if not loop.last }}{% endfor %}",
       "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31"},
      {"{{ MakeIntRange(10, 0, -3) }} {{ MakeIntRange(5, 5, 1) }} {{ MakeIntRange(5, 1, 1) }}",
       "[10, 7, 4, 1] [] []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = RenderSource(set, c.source, vars);
    ASSERT_TRUE(out.has_value()) << out.error().What();
    EXPECT_EQ(*out, c.expected);
  }
  auto global = RenderSource(set, "{{ HexmoorVersion }}");
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(*global, "0.2.1");

  // A failing host method or function stops the render; the message names
  // the place and the cause keeps its status for the error page.
  auto denied = RenderSource(set, "ok\n{{ ctx.Denied() }}", vars);
  ASSERT_FALSE(denied.has_value());
  // The host error gets the template and line as a prefix, and its 403 status is kept for the
  // error page.
  EXPECT_EQ(denied.error().What(), R"(template "t", line 2: no access to this conference)");
  EXPECT_EQ(denied.error().http_status(), 403);
  auto step0 = RenderSource(set, "{% for i in MakeIntRange(1, 5, 0) %}{% endfor %}", vars);
  ASSERT_FALSE(step0.has_value());
  // A zero step fails with MakeIntRange's own message instead of looping forever.
  EXPECT_EQ(step0.error().What(), R"(template "t", line 1: MakeIntRange: step must not be 0)");
  auto missing = RenderSource(set, "{{ ctx.Nothing }}", vars);
  ASSERT_FALSE(missing.has_value());
  // A missing attribute and a missing method give different messages, checked here and just below.
  EXPECT_THAT(missing.error().What(), HasSubstr("'Context object' has no attribute 'Nothing'"));
  auto no_method = RenderSource(set, "{{ ctx.Nothing() }}", vars);
  ASSERT_FALSE(no_method.has_value());
  EXPECT_THAT(no_method.error().What(), HasSubstr("'Context object' has no method 'Nothing'"));
}

TEST(TemplatePlainText, MailRendersWithoutEscaping) {
  Options opts{Library()};
  // Plain-text mode for mail: `{{ }}` output and macro results are raw, but the `e` filter still
  // escapes explicitly.
  opts.autoescape = false;
  TemplateSet set(opts);
  auto out = RenderSource(set,
                          "{{ s }} {{ s|e }} {% macro m() %}<i>{% endmacro %}{{ m() }} "
                          "{{ ['<a>', 'b']|join('&') }} {{ '<p>'|replace('p', 'q') }}",
                          Map{{"s", Value("<b>&")}});
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_EQ(*out, "<b>& &lt;b&gt;&amp; <i> <a>&b <q>");
}

TEST(TemplateLoader, OverrideDirectoryFirstAndNamesStayInside) {
  testing::Sandbox dir;
  dir.Write("frame.jinja", "override {% include 'inner' %}");
  dir.Write("mail/welcome.jinja", "welcome {{ who }}");
  // A real file outside the template names, used to show that no bad name reaches it.
  dir.Write("secret.txt", "secret");
  auto chain = std::make_shared<ChainLoader>(std::vector<std::shared_ptr<const Loader>>{
      std::make_shared<DirectoryLoader>(dir.path()),
      std::make_shared<MapLoader>(std::map<std::string, std::string, std::less<>>{
          {"frame", "builtin frame"}, {"inner", "builtin inner"}}),
      std::make_shared<BuiltinLoader>("platform/template/")});
  TemplateSet set(Options{chain});
  // The directory's frame wins over the map's, while its include of 'inner' falls through to the
  // map.
  EXPECT_EQ(set.RenderToString("frame", {}).value_or("?"), "override builtin inner");
  EXPECT_EQ(set.RenderToString("mail/welcome", Map{{"who", Value("ann")}}).value_or("?"),
            "welcome ann");
  // Each name breaks one SafeName rule: a ".." segment, a leading slash, ".." in the middle, an
  // empty segment, the empty string, a backslash, and a "." segment. Each ends as not-found, not
  // as a loader error.
  for (const char* bad : {"../secret", "/etc/passwd", "mail/../frame", "mail//welcome", "",
                          "secret.txt\\", "./frame"}) {
    SCOPED_TRACE(bad);
    auto r = set.Get(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTemplateNotFound));
  }
  // A path to a real file outside the directory cannot be reached either.
  DirectoryLoader sub(dir.path() / "mail");
  // The file mail/../frame.jinja does exist, yet Load succeeds with no source instead of reading
  // it.
  auto up = sub.Load("../frame");
  ASSERT_TRUE(up.has_value());
  EXPECT_FALSE(up->has_value());
}

TEST(TemplateLoader, ChangedFilesAreReReadOnlyWithAutoReload) {
  testing::Sandbox dir;
  auto path = dir.Write("page.jinja", "one");
  auto loader = std::make_shared<DirectoryLoader>(dir.path());
  // Both sets share one loader and differ only in auto_reload.
  Options cached_opts{loader};
  Options reload_opts{loader};
  reload_opts.auto_reload = true;
  TemplateSet cached(cached_opts);
  TemplateSet reload(reload_opts);
  ASSERT_EQ(cached.RenderToString("page", {}).value_or("?"), "one");
  ASSERT_EQ(reload.RenderToString("page", {}).value_or("?"), "one");
  dir.Write("page.jinja", "two");
  // File times can be coarse: move the time on explicitly.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  // Without auto_reload, Changed is never asked, so the first parse is served after the file
  // changes.
  EXPECT_EQ(cached.RenderToString("page", {}).value_or("?"), "one");
  EXPECT_EQ(reload.RenderToString("page", {}).value_or("?"), "two");
  dir.Write("page.jinja", "{% if %}");
  // The time moves further on than before, so it differs from the time recorded for "two".
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
  // The broken file is reported as a syntax error in "page"; the cached "two" is not served
  // instead.
  auto broken = reload.RenderToString("page", {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().What(), HasSubstr(R"(template "page", line 1: syntax error)"));
}

class RecordingSink final : public Sink {
 public:
  Result<void> Write(std::string_view chunk) override {
    // A negative fail_after_ never fails; otherwise the sink accepts that many chunks and then
    // fails every write.
    if (fail_after_ >= 0 && static_cast<int>(chunks.size()) >= fail_after_) {
      return Fail("client went away");
    }
    chunks.emplace_back(chunk);
    return {};
  }
  std::vector<std::string> chunks;
  int fail_after_ = -1;
};

TEST(TemplateRender, SinkGetsChunksAndItsErrorStopsTheRender) {
  TemplateSet set(Options{Library()});
  // Twenty thousand rows are enough output to span several chunks.
  auto t = set.FromString("big", "{% for i in range(20000) %}row {{ i }}\n{% endfor %}");
  ASSERT_TRUE(t.has_value());
  auto whole = t->RenderToString({});
  ASSERT_TRUE(whole.has_value());
  RecordingSink sink;
  ASSERT_TRUE(t->Render({}, sink).has_value());
  EXPECT_GT(sink.chunks.size(), 3u);
  std::string joined;
  for (const auto& c : sink.chunks) joined += c;
  // The chunks joined together must equal the string render exactly.
  EXPECT_EQ(joined, *whole);

  RecordingSink failing;
  failing.fail_after_ = 1;
  auto r = t->Render({}, failing);
  ASSERT_FALSE(r.has_value());
  // The sink's error comes back unchanged, without a template prefix, and the render stops after
  // one accepted chunk.
  EXPECT_EQ(r.error().What(), "client went away");
  EXPECT_EQ(failing.chunks.size(), 1u);
}

TEST(TemplateRender, StopsWhenTheContextIsDone) {
  TemplateSet set(Options{Library()});
  auto t = set.FromString("slow", "{% for i in range(100000) %}{{ i }}{% endfor %}");
  ASSERT_TRUE(t.has_value());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before rendering, so the first check inside the loop stops it.
  cancel();
  RenderOptions opts;
  opts.ctx = &ctx;
  auto r = t->RenderToString({}, opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().What(), HasSubstr(R"(template "slow", line 1: context canceled)"));
}

TEST(TemplateRender, ConcurrentRendersShareCompiledTemplates) {
  // `page` combines extends, import, include and loop variables, so the shared trees for all of
  // them are read concurrently.
  TemplateSet set(Options{Library({{"page",
                                    "{% extends 'base' %}{% import 'macros' as m %}"
                                    "{% block content %}{% for item in items %}"
                                    "{% set n = loop.index %}{% include 'row' %}{{ m.link(item.name) }}"
                                    "{% endfor %}{% endblock %}"}})});
  auto expected_for = [](int k) {
    std::string s = "<title>Site</title>\n";
    for (int i = 1; i <= 3; ++i) {
      std::string name = "u" + std::to_string(k) + "-" + std::to_string(i);
      s += "<tr><td>" + name + "</td><td>" + std::to_string(i) + "</td></tr>";
      s += "<a href=\"" + name + "\" class=\"a\">" + name + "</a>";
    }
    return s + "\n<footer>(c) nobody</footer>";
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads each render 150 times with their own items and compare against their own expected
  // text; any error or mismatch is counted.
  for (int k = 0; k < 6; ++k) {
    threads.emplace_back([&, k] {
      List items;
      for (int i = 1; i <= 3; ++i) {
        items.push_back(Value(Map{{"name", Value("u" + std::to_string(k) + "-" + std::to_string(i))}}));
      }
      Map vars{{"items", Value(std::move(items))}};
      std::string want = expected_for(k);
      for (int n = 0; n < 150; ++n) {
        auto out = set.RenderToString("page", vars);
        if (!out || *out != want) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TemplateJson, ReadsDataForTheTool) {
  auto v = ParseJson(R"({"b": [1, 2.5, -3e2, true, null, "x\u00e9\ud83d\ude00\n"], "a": {}})");
  ASSERT_TRUE(v.has_value()) << v.error().What();
  // Output uses the engine's ToString form: -3e2 prints as -300.0, null as None and true as True,
  // and the newline shows escaped.
  EXPECT_EQ(v->ToString(), "{'b': [1, 2.5, -300.0, True, None, 'x\xc3\xa9\xf0\x9f\x98\x80\\n'], 'a': {}}");
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"\\x\"", "1 2", "[\"\\ud8\"]"}) {
    EXPECT_FALSE(ParseJson(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace hx::tmpl
