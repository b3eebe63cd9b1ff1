// HTML documents shown inside the site frame: the built-in resources (site
// policy, user agreement), which an operator's resource directory may
// replace file by file, and the HTML files of the external content directory
// under /fext/. Each document is cut into its title (plain text) and the
// inner HTML of its body.
//
// Thread safety: setupResources runs once at start-up; afterwards every
// function here may run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ui/render_wrap.h"
#include "util/error.h"
#include "util/root_dir.h"

namespace hx::ui {

struct HTMLParts {
  std::string title;  // the plain text of the title element
  std::string body;   // the inner HTML of the body element
};

// Opens the external resource directory of the configuration, if any.
Result<void> setupResources();
// The title and body of resource `name` (external directory first, then the
// built-in "resources/" set).
Result<HTMLParts> HxLoadHTMLResource(std::string_view name);
// Parses an HTML document into its title and body; a later element of the
// same name replaces an earlier one.
Result<HTMLParts> breakUpHTML(std::string_view html);
// A page function that shows the HTML file named by the rest of the request
// path after `prefix` from `filesystem` inside the frame ("extern" view).
HxPageFunc HxStaticFramePage(std::string prefix, std::shared_ptr<const RootDir> filesystem);

}  // namespace hx::ui
