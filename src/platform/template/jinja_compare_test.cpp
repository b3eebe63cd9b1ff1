// Renders every behaviour case, and a few larger pages, with both this
// engine and Python's Jinja2 (autoescape on, undefined names strict) and
// requires byte-identical output. Skipped when Jinja2 is not installed
// (scripts/deps.sh --test installs it).
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/template/json.h"
#include "platform/template/template.h"
#include "platform/template/template_cases.h"
#include "testing/support.h"

namespace hx::tmpl {
namespace {

// Builds one name-to-source map from the shared case library, the pages below and every behaviour
// case, then writes each entry into a sandbox directory as a .jinja file next to a cases.json that
// maps each case name to its data. The Python script renders every case from that directory into
// out.json. The test then loads the same directory through a TemplateSet and compares each
// rendering with the Jinja2 result. The script must run before the comparison loop, because the
// loop reads out.json.
constexpr const char* kPython = "/usr/bin/python3";

// Takes the sandbox root as its only argument and resolves each template name to root/name.jinja.
// It catches errors per case and stores them as an "error" entry, so one failing case still lets
// the others produce "ok" output.
constexpr const char* kScript = R"~(
import json, os, sys
import jinja2

root = sys.argv[1]

class Loader(jinja2.BaseLoader):
    def get_source(self, environment, name):
        path = os.path.join(root, name + ".jinja")
        if not os.path.isfile(path):
            raise jinja2.TemplateNotFound(name)
        with open(path, encoding="utf-8") as f:
            return f.read(), path, lambda: True

env = jinja2.Environment(loader=Loader(), autoescape=True, undefined=jinja2.StrictUndefined)
cases = json.load(open(os.path.join(root, "cases.json"), encoding="utf-8"))
out = {}
for name, data in cases.items():
    try:
        out[name] = {"ok": env.get_template(name).render(data)}
    except Exception as e:
        out[name] = {"error": type(e).__name__ + ": " + str(e)}
json.dump(out, open(os.path.join(root, "out.json"), "w", encoding="utf-8"))
)~";

// Larger templates in the style of the site's pages.
const std::map<std::string, std::string, std::less<>> kPages = {
    {"frame",
     R"~(<!DOCTYPE html>
<html>
<head>
  <title>{{ title }} - {{ site.title }}</title>
  {%- for m in meta %}
  <meta http-equiv="{{ m.name }}" content="{{ m.content }}">
  {%- endfor %}
</head>
<body>
{% from "page_macros" import menu %}
<div class="login">
{%- if user.anon %}You are not logged in{% else %}You are logged in as <b>{{ user.name }}</b>{% endif -%}
</div>
<nav>{% for m in menus %}{{ menu(m) }}{% if not loop.last %}<br>{% endif %}{% endfor %}</nav>
<main>{% block main %}{% include inner %}{% endblock %}</main>
<hr>{% include "page_footer" %}
</body>
</html>
)~"},
    {"page_macros",
     R"~({% macro menu(m) -%}
{% if m.title %}<b>{{ m.title }}</b>{% endif %}
<ul>
{%- for item in m.entries if item.show %}
  <li class="{{ loop.cycle('odd', 'even') }}">
  {%- if item.disabled %}<span class="grey">{{ item.text }}</span>
  {%- elif item.link %}<a href="{{ item.link }}">{{ item.text }}</a>
  {%- else %}{{ item.text }}{% endif %}</li>
{%- endfor %}
</ul>
{%- endmacro %})~"},
    {"page_footer", "<small>Posted messages belong to their posters. {{ site.title|upper }}</small>\n"},
    {"topic",
     R"~(<h1>{{ topic.name|title }}</h1>
<p>{{ topic.posts|length }} posts, {{ "%.1f"|format(topic.posts|length / 3) }} per page</p>
{% for p in topic.posts %}
<div id="p{{ p.num }}" class="{{ 'first' if loop.first else 'post' }}">
  <span>{{ p.num }}. {{ p.author|default('anonymous') }}</span>
  <div>{{ p.body|safe if p.checked else p.body }}</div>
  {%- if p.tags %} tags: {{ p.tags|sort|join(', ') }}{% endif %}
  <a href="/go/{{ p.link|urlencode }}">{{ p.link|truncate(12) }}</a>
</div>
{%- else %}
<p>No posts.</p>
{%- endfor %}
)~"},
    {"mail",
     R"~({% extends "mail_base" %}{% block body %}Dear {{ name|capitalize }},

{% for t in topics -%}
* {{ t.name }} ({{ t.count }} new{{ ', first unread: ' ~ t.first if t.first is defined }})
{% endfor %}{{ super() }}{% endblock %})~"},
    {"mail_base", "{% block body %}-- \nThe {{ site }} team{% endblock %}\n"},
};

// Exercises escaping through "&" and "<...>" in the title and user name. Also covers a hidden and
// a disabled menu entry, an empty link and an empty menu title. The posts cover a missing author,
// empty and null tags, and checked versus unchecked bodies. A long link tests truncate and a link
// with spaces tests urlencode. "inner" names the template that frame includes.
constexpr const char* kPageData = R"~({
  "title": "Chess & Go <Club>",
  "inner": "topic",
  "site": {"title": "Hexmoor"},
  "meta": [{"name": "refresh", "content": "30; url=/"}],
  "user": {"anon": false, "name": "ann <admin>"},
  "menus": [
    {"title": "Top", "entries": [
      {"show": true, "text": "Front Page", "link": "/", "disabled": false},
      {"show": false, "text": "Hidden", "link": "/h", "disabled": false},
      {"show": true, "text": "Off", "disabled": true, "link": "/x"},
      {"show": true, "text": "Plain & simple", "link": "", "disabled": false}]},
    {"title": "", "entries": [{"show": true, "text": "Find", "link": "/find?q=a b", "disabled": false}]}],
  "topic": {"name": "opening theory", "posts": [
    {"num": 1, "author": "ann", "body": "<b>bold</b> & safe", "checked": true, "tags": ["z", "A", "m"], "link": "chess.1.2"},
    {"num": 2, "body": "<script>x</script>", "checked": false, "tags": [], "link": "a very long link/with spaces"},
    {"num": 3, "author": "bo", "body": "plain", "checked": false, "tags": null, "link": "p"}]}
})~";

// std::system returns 0 only when the interpreter exits cleanly. A missing python3 or a missing
// module both give a nonzero result and cause a skip.
bool Jinja2Available() {
  std::string cmd = std::string(kPython) + " -c 'import jinja2' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(JinjaCompare, SameOutputAsJinja2) {
  if (!Jinja2Available()) GTEST_SKIP() << "python3-jinja2 is not installed";
  testing::Sandbox dir;
  std::map<std::string, std::string, std::less<>> templates = testcases::kLibrary;
  // A page whose name matches a library entry replaces that entry.
  for (const auto& [k, v] : kPages) templates[k] = v;
  std::string cases_json = "{";
  // Registers the source under the case name itself, so the template and its data share one key.
  // The data string is spliced in raw and must already be a JSON object.
  auto add_case = [&](const std::string& name, const std::string& source, const std::string& data) {
    templates[name] = source;
    // A size above 1 means something follows the opening brace, so a separator is needed.
    if (cases_json.size() > 1) cases_json += ",";
    cases_json += "\"" + name + "\": " + data;
  };
  // The case_ prefix keeps behaviour cases apart from library and page names.
  for (const auto& c : testcases::kCases) add_case(std::string("case_") + c.name, c.source, c.data);
  // Because main is not overridden, frame's default block includes "topic" through the inner
  // variable.
  add_case("page", "{% extends 'frame' %}", kPageData);
  // super() renders the parent block, so the included topic appears wrapped in brackets.
  add_case("page_inner", "{% extends 'frame' %}{% block main %}[{{ super() }}]{% endblock %}", kPageData);
  // "aNN" capitalizes to "Ann" and "a<b" must come out as "a&lt;b". Only the first topic defines
  // first, which exercises the is defined test both ways.
  add_case("mail_text",
           "{% include 'mail' %}",
           R"({"name": "aNN", "site": "Hexmoor", "topics": [{"name": "a<b", "count": 2, "first": 7}, {"name": "c", "count": 1}]})");
  cases_json += "}";
  for (const auto& [name, text] : templates) dir.Write(name + ".jinja", text);
  dir.Write("cases.json", cases_json);
  dir.Write("compare.py", kScript);
  std::string cmd = std::string(kPython) + " " + (dir / "compare.py").string() + " " +
                    dir.path().string();
  // A nonzero exit means the script itself failed; per-case render errors are reported later
  // through the "ok" check.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto reference = ParseJson(testing::ReadFile(dir / "out.json"));
  ASSERT_TRUE(reference.has_value()) << reference.error().What();
  // Re-parsing the assembled text supplies each case's variables and also proves the spliced JSON
  // is well formed.
  auto data = ParseJson(cases_json);
  ASSERT_TRUE(data.has_value()) << data.error().What();

  TemplateSet set(Options{std::make_shared<DirectoryLoader>(dir.path())});
  int compared = 0;
  for (const auto& [name, vars] : data->AsMap().items()) {
    SCOPED_TRACE(name);
    const Value* ref = reference->AsMap().Find(name);
    ASSERT_NE(ref, nullptr);
    // A missing "ok" means Jinja2 recorded an "error"; printing the whole entry shows its message.
    const Value* ok = ref->AsMap().Find("ok");
    ASSERT_NE(ok, nullptr) << "Jinja2 failed: " << ref->ToString();
    auto ours = set.RenderToString(name, vars.AsMap());
    ASSERT_TRUE(ours.has_value()) << ours.error().What();
    EXPECT_EQ(*ours, ok->AsString());
    ++compared;
  }
  // The three extra cases are page, page_inner and mail_text. This check confirms the loop reached
  // every registered case.
  EXPECT_EQ(compared, static_cast<int>(std::size(testcases::kCases)) + 3);
}

}  // namespace
}  // namespace hx::tmpl
