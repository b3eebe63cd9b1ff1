// Built-in files (templates, YAML definitions, SQL scripts, static files,
// images) compiled into the program. Paths are relative to the source tree's
// src/ folder, e.g. "config/defaults.yaml". The table is immutable: safe to
// read from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace hx::builtin {

// The bytes of the built-in file at `path`, or nothing. The data is followed
// by a NUL byte that is not part of the view.
std::optional<std::string_view> Find(std::string_view path);

// Paths of every built-in file whose path starts with `prefix`, sorted.
std::vector<std::string_view> List(std::string_view prefix);

}  // namespace hx::builtin
