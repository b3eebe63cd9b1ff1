/*
 * Splits HTML documents into a title and a body for display inside the site frame. breakUpHTML
 * parses with gumbo and walks the tree depth-first in document order, so the last title and body
 * element seen win; body children are written back by Serialize. LastExtraBodyTag finds a later
 * "<body" in the raw text, because the parser merges later bodies into the first, and content
 * before it is dropped by source offset. HxLoadHTMLResource reads from the directory opened by
 * setupResources, falling back to the built-in set only on 404. HxStaticFramePage serves HTML
 * files of a directory as framed "extern" pages.
 */
#include "ui/resources.h"

#include <gumbo.h>

#include <optional>
#include <vector>

#include "config/config.h"
#include "logging.h"
#include "platform/builtin.h"
#include "ui/hxcontext.h"
#include "ui/static.h"
#include "util/strings.h"

namespace hx::ui {

namespace {

// Function-local static holding the external directory; it is null when none is open, and
// setupResources replaces it.
std::shared_ptr<const RootDir>& ExternalDir() {
  static std::shared_ptr<const RootDir> dir;
  return dir;
}

// Double quotes are escaped only in attributes, because attribute values are written inside double
// quotes: say "hi" becomes say &quot;hi&quot;.
void EscapeText(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attr) out += "&quot;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

// Known tags use the library's normalized name. Unknown ones are cut from the original source text
// to the bare name and lowercased.
std::string TagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return AsciiLower(std::string_view(piece.data, piece.length));
}

// Void elements get no end tag and take no children.
bool IsVoid(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Text of these elements is written as it stands.
bool IsRawText(GumboTag t) {
  // Escaping these would change their contents, such as "a<b" in a script.
  return t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_XMP || t == GUMBO_TAG_IFRAME ||
         t == GUMBO_TAG_NOEMBED || t == GUMBO_TAG_NOFRAMES || t == GUMBO_TAG_PLAINTEXT;
}

// Only document, element and template nodes have children; text-like nodes give null.
const GumboVector* Children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

// Writes `node` back as HTML. Iterative, so deep documents cannot exhaust
// the stack.
void Serialize(const GumboNode* root, std::string& out) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  // Each frame holds the index of its next child; next == 0 means the start tag is not written
  // yet. f is never used after push_back, since the vector may reallocate.
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) {
      const GumboNode* parent = n->parent;
      const bool raw = parent && parent->type == GUMBO_NODE_ELEMENT && IsRawText(parent->v.element.tag);
      if (raw) out += n->v.text.text;
      else EscapeText(out, n->v.text.text, false);
      stack.pop_back();
      continue;
    }
    if (n->type == GUMBO_NODE_CDATA) {
      out += "<![CDATA[";
      out += n->v.text.text;
      out += "]]>";
      stack.pop_back();
      continue;
    }
    if (n->type == GUMBO_NODE_COMMENT) {
      out += "<!--";
      out += n->v.text.text;
      out += "-->";
      stack.pop_back();
      continue;
    }
    const GumboVector* kids = Children(n);
    const bool is_element = n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
    // The start tag is written only on the first visit to an element.
    if (f.next == 0 && is_element) {
      const GumboElement& e = n->v.element;
      out += '<';
      out += TagName(e);
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        out += ' ';
        out += a->name;
        out += "=\"";
        EscapeText(out, a->value, true);
        out += '"';
      }
      out += '>';
      if (IsVoid(e.tag)) {
        stack.pop_back();
        continue;
      }
    }
    // One child per pass: it is pushed, and this frame is revisited once that child is done.
    if (kids && f.next < kids->length) {
      const auto* child = static_cast<const GumboNode*>(kids->data[f.next++]);
      stack.push_back({child, 0});
      continue;
    }
    // The document node writes no tags of its own; only elements close.
    if (is_element) {
      out += "</";
      out += TagName(n->v.element);
      out += '>';
    }
    stack.pop_back();
  }
}

// Only direct text children are read. Title contents parse as one text node, so "A &amp; <b>B</b>"
// gives "A & <b>B</b>".
std::string PlainText(const GumboNode* n) {
  std::string out;
  const GumboVector* kids = Children(n);
  if (!kids) return out;
  for (unsigned i = 0; i < kids->length; ++i) {
    const auto* c = static_cast<const GumboNode*>(kids->data[i]);
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
      out += c->v.text.text;
  }
  return out;
}

// Offset of the last "<body" start tag when the document has more than one;
// the HTML parser merges a later body into the first, so the contents that
// came after it are told apart by position. Comments and raw-text elements
// are skipped.
std::optional<size_t> LastExtraBodyTag(std::string_view html) {
  // The lowercased copy makes matching case-insensitive. ASCII lowercasing keeps the length, so
  // offsets match the original.
  const std::string lower = AsciiLower(html);
  std::vector<size_t> bodies;
  auto result = [&]() -> std::optional<size_t> {
    // An offset is returned only when at least two bodies were found.
    if (bodies.size() > 1) return bodies.back();
    return std::nullopt;
  };
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] != '<') continue;
    if (lower.compare(i, 4, "<!--") == 0) {
      size_t e = lower.find("-->", i + 4);
      // An unterminated comment ends the scan.
      if (e == std::string::npos) break;
      i = e + 2;
      continue;
    }
    bool skipped = false;
    // Contents of these elements may contain "<body" as text, so the scan jumps to their closing
    // tag.
    for (std::string_view raw : {"script", "style", "textarea", "title"}) {
      if (lower.compare(i + 1, raw.size(), raw) == 0) {
        size_t e = lower.find(fmt::format("</{}", raw), i + 1);
        // An unclosed raw element runs to the end, so the scan stops with the bodies found so far.
        if (e == std::string::npos) return result();
        i = e;
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    // The tag counts only when followed by '>', '/' or whitespace, so "<bodyx" is not a body.
    if (lower.compare(i + 1, 4, "body") == 0 && i + 5 < lower.size()) {
      const char c = lower[i + 5];
      if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') bodies.push_back(i);
    }
  }
  return result();
}

}  // namespace

Result<HTMLParts> breakUpHTML(std::string_view html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return Fail("unable to parse HTML document");
  HTMLParts parts;
  const std::optional<size_t> second_body = LastExtraBodyTag(html);
  // An explicit stack replaces recursion, as in Serialize.
  std::vector<const GumboNode*> stack{out->document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_ELEMENT) {
      // A later title overwrites an earlier one, so the last wins.
      if (n->v.element.tag == GUMBO_TAG_TITLE) {
        parts.title = PlainText(n);
      } else if (n->v.element.tag == GUMBO_TAG_BODY) {
        std::string body;
        const GumboVector& kids = n->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
          const auto* c = static_cast<const GumboNode*>(kids.data[i]);
          // Children that start before the last "<body" came from earlier bodies and are skipped.
          // In "<body><p>one</p></body><body><p>two</p></body>" the second body is at offset 23,
          // so "<p>one</p>" at offset 6 is dropped.
          if (second_body) {
            const unsigned pos = c->type == GUMBO_NODE_ELEMENT || c->type == GUMBO_NODE_TEMPLATE
                                     ? c->v.element.start_pos.offset
                                     : c->v.text.start_pos.offset;
            if (pos < *second_body) continue;
          }
          Serialize(c, body);
        }
        parts.body = std::move(body);
      }
    }
    // Depth-first in document order: push children last to first.
    if (const GumboVector* kids = Children(n))
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
  }
  // The parse tree is freed only after title and body are copied into strings.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return parts;
}

Result<void> setupResources() {
  // Cleared first, so a failure below leaves no external directory in use.
  ExternalDir().reset();
  const auto& cfg = GlobalConfig();
  const std::string& key = cfg.resources.external_resource_path;
  auto dir = OpenOptionalConfiguredDir(cfg.ExPath(key), "resource");
  if (!dir) return Wrapf(dir.error(), "resource directory");
  ExternalDir() = *dir;
  return {};
}

Result<HTMLParts> HxLoadHTMLResource(std::string_view name) {
  if (const auto& ext = ExternalDir()) {
    auto f = ext->ReadFile(name);
    // Only a not-found error falls back to the built-ins; any other read error is returned.
    if (f) return breakUpHTML(f->data);
    if (f.error().http_status() != 404) return std::unexpected(f.error());
  }
  auto data = builtin::Find("ui/resources/" + std::string(name));
  if (!data) return Fail("open resources/{}: file does not exist", name);
  return breakUpHTML(*data);
}

HxPageFunc HxStaticFramePage(std::string prefix, std::shared_ptr<const RootDir> filesystem) {
  return [prefix = std::move(prefix), fs = std::move(filesystem)](HxContext& ctx) -> PageResult {
    const std::string& path = ctx.URLPath();
    // The rest of the path after prefix is the file name inside the directory.
    if (!path.starts_with(prefix)) return PageResult::Err(Error("invalid path name"));
    const std::string name = path.substr(prefix.size());
    std::string mime = mimeTypeFromFilename(name);
    // Parameters are cut off, so "text/html; charset=utf-8" becomes "text/html".
    if (auto semi = mime.find(';'); semi != std::string::npos) mime = std::string(TrimSpace(mime.substr(0, semi)));
    // Set even when the type is rejected on the next line.
    ctx.VarMap().Set("mimeType", tmpl::Value(mime));
    // Only HTML is shown. A name with no known extension gives an empty type, hence "Unknown MIME
    // Type: ".
    if (mime != "text/html") return PageResult::Err(Error("Unknown MIME Type: " + mime));
    auto f = fs->ReadFile(name);
    if (!f) return PageResult::Err(f.error());
    auto parts = breakUpHTML(f->data);
    if (!parts) return PageResult::Err(parts.error());
    ctx.SetFrameTitle(parts->title);
    ctx.VarMap().Set("title", tmpl::Value(parts->title));
    // The body is inserted as markup unescaped, while the title is a plain value that the template
    // escapes.
    ctx.VarMap().Set("data", tmpl::Value::Safe(parts->body));
    return PageResult::Framed("extern");
  };
}

}  // namespace hx::ui
