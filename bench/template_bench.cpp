// Renders a topic-sized page inside a frame (includes, an imported macro, a
// block, loops, filters, escaping) and, in the same run, times Python's
// Jinja2 on the same templates and data so the ratio can be read off.
//
//   cmake -B build/bench -DHEXMOOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target template_bench && build/bench/template_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/template/json.h"
#include "platform/template/template.h"

namespace {

namespace tmpl = hx::tmpl;

// Templates keyed by name, written to disk by TemplateDir. "page" extends "frame" and wraps its
// main block via super(). The frame's block includes the template named by the inner variable
// ("topic"), imports the menu macro and includes "footer".
const std::map<std::string, std::string, std::less<>> kTemplates = {
    {"frame", R"~(<!DOCTYPE html>
<html>
<head>
  <title>{{ title }} - {{ site.title }}</title>
  <link rel="stylesheet" href="/static/css/hxm_style.css">
</head>
<body>
{% from "menus" import menu %}
<header><a href="/"><img src="{{ site.logo }}" alt="{{ site.title }}"></a>
  <a href="/">Front Page</a> <a href="/find">Find</a></header>
<div class="login">
{%- if user.anon %}You are not logged in <a href="/login">Log In</a>
{%- else %}You are logged in as <b>{{ user.name }}</b> <a href="/logout">Log Out</a>{% endif -%}
</div>
<nav>{% for m in menus %}{{ menu(m) }}{% if not loop.last %}<br>{% endif %}{% endfor %}</nav>
<main>{% block main %}{% include inner %}{% endblock %}</main>
<hr>{% include "footer" %}
</body>
</html>
)~"},
    {"menus", R"~({% macro menu(m) -%}
{% if m.title %}<b>{{ m.title }}</b>{% endif %}
<ul>
{%- for item in m.entries if item.show %}
  <li>{% if item.disabled %}<span class="grey">{{ item.text }}</span>
  {%- elif item.link %}<a href="{{ item.link }}">{{ item.text }}</a>
  {%- else %}{{ item.text }}{% endif %}</li>
{%- endfor %}
</ul>
{%- endmacro %})~"},
    {"footer", "<small>Trademarks belong to their owners. {{ site.title|upper }}</small>\n"},
    {"topic", R"~(<h1>{{ topic.name|title }} <small>in {{ conf.name }}</small></h1>
<p>{{ topic.posts|length }} posts, newest {{ (topic.posts|last).num }}</p>
<table class="posts">
{%- for p in topic.posts %}
<tr id="p{{ p.num }}" class="{{ loop.cycle('odd', 'even') }}">
  <td class="who">{{ p.num }}. {{ p.pseud|default(p.author, true) }} ({{ p.author|lower }})</td>
  <td class="when">{{ p.date }}</td>
  <td class="body">{{ p.body|safe }}</td>
  <td>{% if p.attachments %}{{ p.attachments|join(', ') }}{% else %}-{% endif %}
      <a href="/comm/{{ conf.alias|urlencode }}/r/{{ topic.num }}/{{ p.num }}">{{ p.title|truncate(30) }}</a></td>
</tr>
{%- endfor %}
</table>
)~"},
    {"page", "{% extends 'frame' %}{% block main %}<div class=\"inner\">{{ super() }}</div>{% endblock %}"},
};

// Builds the page data as JSON text for the given post count. The title and names contain '&' and
// '<', so autoescaping has work to do.
std::string PageData(int posts) {
  std::string s = R"({"title": "Opening theory & <endgames>", "inner": "topic",
    "site": {"title": "Hexmoor", "logo": "/img/logo.png"},
    "user": {"anon": false, "name": "ann"},
    "menus": [{"title": "Conference", "entries": [
       {"show": true, "text": "Topics", "link": "/comm/chess/conf/main", "disabled": false},
       {"show": true, "text": "New Topic", "link": "/comm/chess/conf/main/new", "disabled": false},
       {"show": false, "text": "Hidden", "link": "/h", "disabled": false},
       {"show": true, "text": "Manage", "disabled": true, "link": "/m"}]},
      {"title": "", "entries": [{"show": true, "text": "Find", "link": "/find", "disabled": false},
       {"show": true, "text": "Profile", "link": "/profile", "disabled": false}]}],
    "conf": {"name": "Main <Hall>", "alias": "chess main"},
    "topic": {"name": "opening theory", "num": 42, "posts": [)";
  // Each post has an author from User0 to User6. Its pseud is null when i % 3 == 0, so default
  // falls back to the author, and it has two attachments when i % 4 == 0. Post 12 has both.
  for (int i = 1; i <= posts; ++i) {
    if (i > 1) s += ",";
    s += R"({"num": )" + std::to_string(i) +
         R"(, "author": "User)" + std::to_string(i % 7) +
         R"(", "pseud": )" + (i % 3 == 0 ? std::string("null") : "\"Pseud & <" + std::to_string(i) + ">\"") +
         R"(, "date": "Dec 16, 2026 10:0)" + std::to_string(i % 10) +
         R"( AM", "title": "Re: about the Sicilian defence, move )" + std::to_string(i) +
         R"(", "attachments": )" + (i % 4 == 0 ? std::string(R"(["a.png", "b.pdf"])") : "[]") +
         R"(, "body": "<p>Post number )" + std::to_string(i) +
         R"( with <b>checked</b> markup, a link <a href=\"/go/chess.1.)" + std::to_string(i) +
         R"(\">chess.1</a> and some more words to make it the size of a real post.</p>"})";
  }
  // Closes the posts array, the topic object and the outer object.
  s += "]}}";
  return s;
}

// A temporary directory holding the templates as files, for both engines.
std::filesystem::path TemplateDir() {
  // Created once per process and named by the pid, so parallel runs get separate directories.
  // Files are named name + ".jinja", the naming the Python loader reads.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("hxbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    for (const auto& [name, text] : kTemplates) {
      std::ofstream(d / (name + ".jinja"), std::ios::binary) << text;
    }
    return d;
  }();
  return dir;
}

struct Fixture {
  explicit Fixture(int posts)
      : set(tmpl::Options{std::make_shared<tmpl::DirectoryLoader>(TemplateDir())}) {
    json = PageData(posts);
    auto v = tmpl::ParseJson(json);
    if (!v) std::abort();
    // The parsed JSON becomes the variable map, and a parse failure aborts the process.
    vars = v->AsMap();
  }
  tmpl::TemplateSet set;
  std::string json;
  tmpl::Map vars;
};

void BM_TopicPage(benchmark::State& state) {
  // A new Fixture per run, so that run's first render includes template parsing.
  Fixture f(static_cast<int>(state.range(0)));
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // clear keeps the buffer's capacity, so later iterations reuse it.
    out.clear();
    auto r = f.set.Render("page", f.vars, out);
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      break;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Reports the size of the last rendered page.
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TopicPage)->Arg(20)->Arg(100);

void BM_TopicPageThreads(benchmark::State& state) {
  // One static Fixture shared by both threads, so they render concurrently from the same set and
  // vars, each into its own out.
  static Fixture f(20);
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto r = f.set.Render("page", f.vars, out);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TopicPageThreads)->Threads(2)->UseRealTime();

// Jinja2 on the same files and data, timed by Python itself; reported with
// our own rate measured the same way (wall clock over a fixed count).
void BM_Jinja2Comparison(benchmark::State& state) {
  int posts = static_cast<int>(state.range(0));
  Fixture f(posts);
  // The data file is written beside the templates, and its name carries the post count.
  auto data_path = TemplateDir() / ("data" + std::to_string(posts) + ".json");
  std::ofstream(data_path, std::ios::binary) << f.json;
  auto script = TemplateDir() / "time.py";
  // The script renders once before its timer starts, so Jinja2's template compilation stays out of
  // its rate.
  std::ofstream(script) << R"~(
import json, os, sys, time
import jinja2
root, data, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
class Loader(jinja2.BaseLoader):
    def get_source(self, environment, name):
        path = os.path.join(root, name + ".jinja")
        with open(path, encoding="utf-8") as f:
            return f.read(), path, lambda: True
env = jinja2.Environment(loader=Loader(), autoescape=True, undefined=jinja2.StrictUndefined)
t = env.get_template("page")
d = json.load(open(data, encoding="utf-8"))
t.render(d)
start = time.perf_counter()
for _ in range(n):
    t.render(d)
print(n / (time.perf_counter() - start))
)~";
  // Python renders 2,000 times and our loop 20,000. Both results are rates per second, so the
  // differing counts do not skew the ratio.
  constexpr int kRenders = 2000;
  for (auto _ : state) {
    std::string cmd = "/usr/bin/python3 " + script.string() + " " + TemplateDir().string() + " " +
                      data_path.string() + " " + std::to_string(kRenders) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {0};
    // Reads at most 255 bytes, and buf was zero-filled, so it stays terminated.
    size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    int rc = p ? ::pclose(p) : -1;
    // A non-zero exit or unparsable output gives 0, which skips the benchmark.
    double jinja = rc == 0 ? std::atof(buf) : 0;
    if (jinja <= 0) {
      state.SkipWithError(("Jinja2 not available: " + std::string(buf, n)).c_str());
      break;
    }
    std::string out;
    auto start = std::chrono::steady_clock::now();
    // This Fixture is fresh, so the first of these renders includes template parsing, spread over
    // all 20,000.
    for (int i = 0; i < kRenders * 10; ++i) {
      out.clear();
      (void)f.set.Render("page", f.vars, out);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double ours = kRenders * 10 / secs;
    state.counters["jinja2_renders_per_s"] = jinja;
    state.counters["ours_renders_per_s"] = ours;
    // Values above 1 mean our engine renders faster than Jinja2.
    state.counters["ratio"] = ours / jinja;
  }
}
// Iterations(1): each post count runs the comparison exactly once.
BENCHMARK(BM_Jinja2Comparison)->Arg(20)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);



// Fixed counts, for instruction counting under callgrind (the difference of
// the two removes the first render's template parsing).
BENCHMARK(BM_TopicPage)->Name("BM_TopicPageCount/10")->Arg(20)->Iterations(10);
// Subtracting the 10-iteration count from this one and dividing by 50 gives the cost of one render
// with parsing removed.
BENCHMARK(BM_TopicPage)->Name("BM_TopicPageCount/60")->Arg(20)->Iterations(60);
}  // namespace
