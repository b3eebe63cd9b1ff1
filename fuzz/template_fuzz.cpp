// Fuzz target for the template parser and renderer: any input either fails
// with an error value or renders; nothing may crash, hang or overflow.
// Built with -DHEXMOOR_FUZZ=ON (see cmake/gen_fuzz.cmake); libFuzzer-style
// entry point, driven by fuzz/driver_main.cpp under g++; run with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tmpl = hx::tmpl;
  static tmpl::TemplateSet* set = [] {
    auto* s = new tmpl::TemplateSet(tmpl::Options{std::make_shared<tmpl::MapLoader>(
        std::map<std::string, std::string, std::less<>>{
            {"base", "<{% block a %}A{% endblock %}|{% block b %}{{ x }}{% endblock %}>"},
            {"m", "{% macro f(a, b=2) %}{{ a ~ b }}{% endmacro %}{% set v = [1, 'x'] %}"},
            {"self", "{% include 'self' %}"}})});
    s->AddFunction("MakeIntRange", tmpl::MakeIntRange);
    return s;
  }();
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto t = set->FromString("fuzz", src);
  if (!t) return 0;
  static const tmpl::Map vars{
      {"x", tmpl::Value("<x>")},
      {"n", tmpl::Value(7)},
      {"l", tmpl::Value(tmpl::List{tmpl::Value(1), tmpl::Value("a"), tmpl::Value(2.5)})},
      {"m", tmpl::Value(tmpl::Map{{"k", tmpl::Value("v")}, {"n", tmpl::Value()}})}};
  auto [ctx, cancel] = hx::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  tmpl::RenderOptions opts;
  opts.ctx = &ctx;
  opts.max_output = 1 << 20;
  std::string out;
  (void)t->Render(vars, out, opts);
  cancel();
  return 0;
}
