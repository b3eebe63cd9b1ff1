// The page templates: the template set (the view override directory first,
// then the built-in views), its global variables and functions, the
// renderer, and the view of the request context that templates get as
// "ctx" (FrameTitle(), CurrentUser(), CsrfToken() ...).
//
// Thread safety: SetupTemplates runs once at start-up; afterwards rendering
// may run on any number of threads. AddTemplateFunction must be called
// before SetupTemplates.
#pragma once

#include <string>
#include <string_view>

#include "platform/template/template.h"
#include "platform/template/value.h"
#include "util/error.h"

namespace hx::ui {

class HxContext;

// Registers a global function for page templates (later subsystems add
// theirs this way before start-up builds the set).
void AddTemplateFunction(std::string name, tmpl::Function fn);

// Builds the template set from the configuration.
Result<void> SetupTemplates();
// Builds a set over `loader` (tests): same globals and functions.
Result<void> SetupTemplatesWith(std::shared_ptr<const tmpl::Loader> loader, bool auto_reload);
const tmpl::TemplateSet& Templates();

// Renders template `name` with the context's variables and the context as
// "ctx", appending to `out`.
Result<void> Render(HxContext& ctx, std::string_view name, std::string& out);

// The template view of a context, and the way back from it.
tmpl::Value ContextValue(HxContext& ctx);
HxContext* ContextFromValue(const tmpl::Value& v);

// Helpers exposed for tests.
std::string PostRewrite(std::string_view text);
Result<tmpl::Value> MakeYearRange(std::string_view param, int current_year);

}  // namespace hx::ui
