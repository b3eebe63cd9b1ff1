// Reads JSON text into template values (objects become maps in their key
// order, numbers with a fraction or exponent become doubles). Used by the
// hexmoor-template tool and tests to feed data to templates. Stateless.
#pragma once

#include <string_view>

#include "platform/template/value.h"
#include "util/error.h"

namespace hx::tmpl {

Result<Value> ParseJson(std::string_view text);

}  // namespace hx::tmpl
