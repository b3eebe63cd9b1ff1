// Every form page loads a fresh copy of its dialog, on GET and on POST:
// the copy of a parsed built-in dialog against parsing its YAML each time,
// and the validation of a filled-in form.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/builtin.h"
#include "ui/dialog.h"

namespace {

void BM_LoadDialogCached(benchmark::State& state) {
  for (auto _ : state) {
    auto d = hx::ui::HxLoadDialog("profile");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LoadDialogCached);

void BM_ParseDialogYaml(benchmark::State& state) {
  const std::string_view yaml = *hx::builtin::Find("ui/dialogs/profile.yaml");
  for (auto _ : state) {
    auto d = hx::ui::Dialog::Parse(yaml);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ParseDialogYaml);

void BM_ValidateNewAccount(benchmark::State& state) {
  auto d = *hx::ui::HxLoadDialog("newaccount");
  const std::pair<const char*, const char*> values[] = {
      {"first", "Ann"}, {"last", "Lee"}, {"loc", "Here"}, {"reg", "There"}, {"pcode", "12345"},
      {"country", "DE"}, {"email", "Ann Lee <ann@example.org>"}, {"user", "ann_lee"},
      {"pass1", "secret"}, {"pass2", "secret"}, {"remind", "the pond"}};
  for (const auto& [k, v] : values) d.Field(k)->Value = v;
  for (auto _ : state) {
    auto r = d.Validate();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateNewAccount);

}  // namespace
