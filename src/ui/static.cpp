/*
 * Serves two read-only file sets over HTTP: the built-in set, looked up under the "ui/static/"
 * prefix, and an external RootDir given by the caller. Both handlers take the route's "*"
 * parameter and pass it through CleanName before any lookup. A rejected or missing name gets a
 * plain-text 404. The Content-Type comes from ContentTypeFor, which falls back to
 * application/octet-stream for an unknown extension. Only the built-in set adds a one-hour public
 * Cache-Control header.
 */
#include "ui/static.h"

#include <algorithm>
#include <utility>

#include "platform/builtin.h"
#include "util/strings.h"

namespace hx::ui {

namespace {

void NotFound(http::Response& resp) { resp.String(404, "404 page not found\n", "text/plain; charset=utf-8"); }

// A name below a file set: no empty, "." or ".." segments.
bool CleanName(std::string_view name) {
  // A backslash or NUL byte anywhere rejects the name before any segment is examined.
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  // Each pass takes the text up to the next '/'. A leading, trailing or doubled slash therefore
  // yields an empty segment: "css/a.css" passes, but "/a", "a/" and "a//b" fail. After a trailing
  // slash, start equals size, so the loop runs once more and sees that empty segment.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string mimeTypeFromFilename(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".pdf", "application/pdf"},
      {".woff2", "font/woff2"},
  };
  size_t dot = name.rfind('.');
  // A '/' after the last dot means the dot belongs to a directory name, so "v1.2/readme" has no
  // type. The lowercased comparison makes "img/A.PNG" give image/png.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext = AsciiLower(name.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "";
}

std::string ContentTypeFor(std::string_view name) {
  std::string t = mimeTypeFromFilename(name);
  return t.empty() ? "application/octet-stream" : t;
}

http::Handler HxStaticFileHandler() {
  return [](http::Request& req, http::Response& resp) -> Result<void> {
    std::string_view name = req.Param("*");
    if (!CleanName(name)) {
      NotFound(resp);
      return {};
    }
    auto data = builtin::Find(fmt::format("ui/static/{}", name));
    if (!data) {
      NotFound(resp);
      return {};
    }
    resp.SetHeader("Cache-Control", "public, max-age=3600");
    resp.Blob(200, ContentTypeFor(name), std::string(*data));
    return {};
  };
}

http::Handler ExternalContentHandler(std::shared_ptr<const RootDir> dir) {
  return [dir = std::move(dir)](http::Request& req, http::Response& resp) -> Result<void> {
    std::string_view name = req.Param("*");
    if (!CleanName(name)) {
      NotFound(resp);
      return {};
    }
    auto f = dir->ReadFile(name);
    if (!f) {
      NotFound(resp);
      return {};
    }
    resp.Blob(200, ContentTypeFor(name), std::move(f->data));
    return {};
  };
}

}  // namespace hx::ui
