// Files that are not generated pages: the built-in static set under
// /static/ (style sheets, the HTML reference and its pictures) and the
// external content directory under /ext/. Both are served as a plain file
// server does: content type from the extension, 404 for a missing file.
//
// Thread safety: the file sets are read-only; handlers may run on any
// number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "util/root_dir.h"

namespace hx::ui {

// The MIME type registered for a file name's extension, or "" when it has
// none or it is unknown.
std::string mimeTypeFromFilename(std::string_view name);
// The Content-Type to serve a file with: its MIME type, or
// "application/octet-stream".
std::string ContentTypeFor(std::string_view name);

// GET /static/*.
http::Handler HxStaticFileHandler();
// GET /ext/*, over an opened external content directory.
http::Handler ExternalContentHandler(std::shared_ptr<const RootDir> dir);

}  // namespace hx::ui
