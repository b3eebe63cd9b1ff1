// hexmoor-template: renders a template from a directory with JSON data read
// from standard input, or checks that every template of a directory parses.
//
//   hexmoor-template [--ext .jinja] [--text] DIR NAME < data.json
//   hexmoor-template [--ext .jinja] --check DIR
//
// --text renders without HTML escaping (mail templates). Exit status 0 on
// success, 1 on a template error (nothing but the error is printed), 2 on a
// usage error or bad data.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/template/json.h"
#include "platform/template/template.h"

namespace {

int Usage() {
  std::cerr << "usage: hexmoor-template [--ext .jinja] [--text] DIR NAME < data.json\n"
               "       hexmoor-template [--ext .jinja] --check DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ext = ".jinja";
  bool text = false;
  bool check = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ext" && i + 1 < argc) {
      ext = argv[++i];
    } else if (a == "--text") {
      text = true;
    } else if (a == "--check") {
      check = true;
    } else if (a == "-h" || a == "--help") {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  namespace fs = std::filesystem;
  namespace tmpl = hx::tmpl;
  if (check) {
    if (rest.size() != 1) return Usage();
    fs::path dir = rest[0];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      std::cerr << dir.string() << " is not a directory\n";
      return 2;
    }
    tmpl::Options opts;
    opts.loader = std::make_shared<tmpl::DirectoryLoader>(dir, ext);
    tmpl::TemplateSet set(opts);
    int failures = 0, checked = 0;
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ext) continue;
      std::string rel = fs::relative(it->path(), dir).generic_string();
      names.push_back(rel.substr(0, rel.size() - ext.size()));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      ++checked;
      auto t = set.Get(name);
      if (!t) {
        ++failures;
        std::cout << t.error().What() << "\n";
      }
    }
    std::cout << checked << " templates checked, " << failures << " with errors\n";
    return failures == 0 ? 0 : 1;
  }
  if (rest.size() != 2) return Usage();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  tmpl::Map vars;
  if (!input.empty()) {
    auto data = tmpl::ParseJson(input);
    if (!data) {
      std::cerr << data.error().What() << "\n";
      return 2;
    }
    if (!data->IsMap()) {
      std::cerr << "the JSON data must be an object\n";
      return 2;
    }
    vars = data->AsMap();
  }
  tmpl::Options opts;
  opts.loader = std::make_shared<tmpl::DirectoryLoader>(rest[0], ext);
  opts.autoescape = !text;
  tmpl::TemplateSet set(opts);
  set.AddFunction("MakeIntRange", tmpl::MakeIntRange);
  std::string out;
  auto r = set.Render(rest[1], vars, out);
  if (!r) {
    // What was rendered before the error is no page: only the error goes out.
    std::cerr << r.error().What() << "\n";
    return 1;
  }
  std::cout << out;
  return 0;
}
