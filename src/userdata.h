// The user's own pages: another user's profile (with the privacy marks of
// the contact record honoured), the short mail sent through the server to
// another user, the photo upload and removal, and the conference hotlist
// page.
//
// Thread safety: page functions run on request threads and keep no state;
// the photo removal hands its image deletion to the worker pool.
#pragma once

#include <string>
#include <string_view>

#include "ui/hxcontext.h"
#include "ui/render_wrap.h"

namespace hx {

// GET /user/:uname
ui::PageResult ShowProfile(ui::HxContext& ctx);
// POST /quick_email
ui::PageResult QuickEMail(ui::HxContext& ctx);
// GET /profile_photo
ui::PageResult ProfilePhotoForm(ui::HxContext& ctx);
// POST /profile_photo: buttons "upload", "cancel", "remove".
ui::PageResult ProfilePhoto(ui::HxContext& ctx);
// GET /hotlist: the list, and the move (m, n) and remove (d) links, which
// carry the anti-forgery token.
ui::PageResult Hotlist(ui::HxContext& ctx);

// Whether `url` may be written into a link or image source: a local path
// ("/x", not "//x" or "/\x") or an http or https address.
bool IsLinkableURL(std::string_view url);

}  // namespace hx
