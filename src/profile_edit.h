// The user's own profile form: password, contact data and its privacy
// marks, preferences (locale and time zone) and flags. A changed e-mail
// address is confirmed again through the verification page.
//
// Thread safety: page functions run on request threads and keep no state.
#pragma once

#include "ui/hxcontext.h"
#include "ui/render_wrap.h"

namespace hx {

// GET /profile
ui::PageResult EditProfileForm(ui::HxContext& ctx);
// POST /profile: buttons "update" and "cancel".
ui::PageResult EditProfile(ui::HxContext& ctx);

}  // namespace hx
