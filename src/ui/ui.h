// Start-up of the web layer: page templates, dialogs, menus, message boxes,
// HTML resources, adverts, the session manager and the context recycler. The returned
// closing function stops the recycler, then the session sweeper.
#pragma once

#include <functional>

#include "util/error.h"

namespace hx::ui {

Result<std::function<void()>> SetupUILayer();

}  // namespace hx::ui
