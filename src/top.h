// The front page with its column of side boxes, the page where users choose
// and order their side boxes, and the about and policy pages.
//
// A side box kind is a DisplaySidebox: titles, the template that draws it and
// a renderer that fills the template's variables. Each renderer writes its
// variables through a SideboxRendering, which names them "sb<id>_<name>" so
// that the boxes on one page never overwrite each other's variables.
//
// Thread safety: the registry is built on first use and read-only after;
// the page functions run on request threads and keep no state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/value.h"
#include "ui/hxcontext.h"
#include "ui/render_wrap.h"
#include "util/error.h"

namespace hx {

inline constexpr std::int32_t SideboxIDCommunities = 1;
inline constexpr std::int32_t SideboxIDConferences = 2;
inline constexpr std::int32_t SideboxIDOnlineUsers = 3;

// Where a renderer puts the variables of its box.
class SideboxRendering {
 public:
  virtual ~SideboxRendering() = default;
  virtual void SetVar(std::string_view name, tmpl::Value value) = 0;
};

struct DisplaySidebox;

// Fills the variables of one box for the request's user. The request
// context carries the cancellation context and the session store.
using SideboxRenderer =
    std::function<Result<void>(ui::HxContext& ctx, const ui::WebUser& user, const DisplaySidebox& box,
                               const std::optional<std::string>& param, SideboxRendering& out)>;

struct DisplaySidebox {
  std::int32_t BoxId = 0;
  std::string Title;      // shown to logged-in users
  std::string TitleAnon;  // shown to visitors
  std::string TemplateName;
  SideboxRenderer Renderer;
};

// Every box kind, by id.
const std::vector<DisplaySidebox>& SideboxRegistry();
// The registry entry of `id`, or nullptr.
const DisplaySidebox* FindSidebox(std::int32_t id);

// GET /
ui::PageResult TopPage(ui::HxContext& ctx);
// GET /about
ui::PageResult AboutPage(ui::HxContext& ctx);
// GET /policy: the site policy document inside the frame.
ui::PageResult PolicyPage(ui::HxContext& ctx);
// GET /sideboxes: the list, and the move (m, n) and remove (d) links, which
// carry the anti-forgery token.
ui::PageResult ManageSideboxes(ui::HxContext& ctx);
// POST /sideboxes: adds the box "sbid".
ui::PageResult AddSidebox(ui::HxContext& ctx);

}  // namespace hx
