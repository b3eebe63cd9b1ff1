/*
 * Brings up the web layer in a fixed order: templates, dialogs, menus, message boxes and HTML
 * resources. The first failure returns that error, wrapped with its stage name, and the later
 * stages do not run. Adverts, and stored images when there is one, are then wired to the database.
 * The returned closer captures both shutdown functions by value.
 */
#include "ui/ui.h"

#include "config/config.h"
#include "database/adverts.h"
#include "database/base.h"
#include "database/imagestore.h"
#include "ui/dialog.h"
#include "ui/hxcontext.h"
#include "ui/hxsession.h"
#include "ui/images.h"
#include "ui/menus.h"
#include "ui/messagebox.h"
#include "ui/resources.h"
#include "ui/templates.h"

namespace hx::ui {

Result<std::function<void()>> SetupUILayer() {
  if (auto r = SetupTemplates(); !r) return Wrapf(r.error(), "templates");
  if (auto r = setupDialogs(); !r) return Wrapf(r.error(), "dialogs");
  if (auto r = SetupMenus(); !r) return Wrapf(r.error(), "menus");
  if (auto r = SetupMessageBoxes(); !r) return Wrapf(r.error(), "message boxes");
  if (auto r = setupResources(); !r) return Wrapf(r.error(), "HTML resources");
  // Adverts and stored images come from the database when one is set up.
  const bool have_db = hxdbShared() != nullptr;
  SetAdvertSource(have_db ? DatabaseAdvertSource() : BuiltinAdvertSource(), GlobalConfig().tuning.caches.ads);
  if (have_db) {
    SetImageLoader([](const Context& ctx, std::int32_t id) -> Result<StoredImage> {
      auto img = HxLoadImage(ctx, id);
      if (!img) return std::unexpected(img.error());
      return StoredImage{img->MimeType, std::move(img->Data)};
    });
  }
  auto close_sessions = SetupSessionManager();
  auto close_recycler = SetupContextRecycler(static_cast<size_t>(GlobalConfig().tuning.queues.context_recycle));
  return std::function<void()>([close_sessions, close_recycler] {
    // The recycler is stopped before the session manager.
    close_recycler();
    close_sessions();
  });
}

}  // namespace hx::ui
