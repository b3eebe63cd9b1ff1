/*
 * Builds the router. Recover and logging middleware go first, then the image, static and
 * external-content routes with no page chain. Every page route after that is wrapped by HxWrap and
 * runs behind either the standard chain or, under /comm/:cid, the community chain. setupRoutesWith
 * takes the session store and limiter as parameters, and setupRoutes supplies the process-wide
 * ones. The only failure is being unable to open the configured external content directory, which
 * stops the build.
 */
#include "routes.h"

#include "community.h"
#include "config/config.h"
#include "errors.h"
#include "logging.h"
#include "login.h"
#include "profile_edit.h"
#include "platform/http/middleware.h"
#include "top.h"
#include "ui/images.h"
#include "ui/render_wrap.h"
#include "ui/resources.h"
#include "ui/static.h"
#include "userdata.h"
#include "util/root_dir.h"

namespace hx {

Result<RouteTable> setupRoutesWith(ui::HxSessionStore* store, std::shared_ptr<RateLimiter> limiter) {
  RouteTable t;
  t.router = std::make_unique<http::Router>();
  http::Router& r = *t.router;
  r.SetErrorHandler(HxErrorHandler);
  // With DebugPanic set, http::Recover is left out of the router's middleware.
  if (CommandLine().DebugPanic) {
    log::Warn("WARNING: --debug-panic in effect - DO NOT use this in production!");
  } else {
    r.Use(http::Recover());
  }
  r.Use(http::LoggingMiddleware());

  // No context, session or ban test for these.
  r.Get("/img/*", ui::HxServeImage());
  r.Get("/images/*", ui::HxServeImage());
  if (GlobalConfig().rendering.ostrel_compatible_image_urls)
    r.Get("/ostrel/imagedata/:id", ui::HxServeOstrelCompatibleImage());
  r.Get("/static/*", ui::HxStaticFileHandler());
  std::shared_ptr<const RootDir> ext;
  if (!GlobalConfig().resources.external_content_path.empty()) {
    auto dir = HxOpenExternalContentPath();
    if (!dir) return std::unexpected(dir.error());
    ext = *dir;
  }
  if (ext) r.Get("/ext/*", ui::ExternalContentHandler(ext));

  // The chains are stored in the table so that later route groups can reuse them.
  t.chains = ui::MakeChains(store, std::move(limiter));
  const auto& std_chain = t.chains.standard;
  r.SetNotFound(ui::HxWrap(HxNotFoundHandler), std_chain);
  r.Add({"GET", "POST"}, "/TODO/*", ui::HxWrap(NotImplPage), std_chain);
  if (ext) r.Get("/fext/*", ui::HxWrap(ui::HxStaticFramePage("/fext/", ext)), std_chain);
  AddLoginRoutes(r, std_chain);
  r.Get("/profile", ui::HxWrap(EditProfileForm), std_chain);
  r.Post("/profile", ui::HxWrap(EditProfile), std_chain);

  // Communities.
  r.Get("/manage_comm", ui::HxWrap(ManageCommunities), std_chain);
  r.Get("/create_comm", ui::HxWrap(CreateCommunityForm), std_chain);
  r.Post("/create_comm", ui::HxWrap(CreateCommunity), std_chain);
  {
    // Routes in this group get the community chain without passing it each time; the empty path is
    // the community's own page.
    auto comm = r.Group("/comm/:cid", t.chains.community);
    comm.Get("", ui::HxWrap(ShowCommunity));
    comm.Get("/profile", ui::HxWrap(ShowCommunity));
    // Joining an open community is a state change behind a link.
    comm.Get("/join", ui::HxWrap(JoinCommunity), {ui::LinkTokenRequired()});
    comm.Post("/join", ui::HxWrap(JoinCommunityWithKey));
    // The two unjoin links differ only in the argument passed to UnjoinCommunity.
    comm.Get("/unjoin", ui::HxWrap(UnjoinCommunity("prof")));
    comm.Get("/unj", ui::HxWrap(UnjoinCommunity("manage")));
    comm.Post("/unjoin", ui::HxWrap(UnjoinCommunityConfirm));
    comm.Get("/members", ui::HxWrap(MemberList));
    comm.Post("/members", ui::HxWrap(MemberSearch));
  }
  r.Get("/", ui::HxWrap(TopPage), std_chain);
  r.Get("/about", ui::HxWrap(AboutPage), std_chain);
  r.Get("/policy", ui::HxWrap(PolicyPage), std_chain);
  r.Get("/sideboxes", ui::HxWrap(ManageSideboxes), std_chain);
  r.Post("/sideboxes", ui::HxWrap(AddSidebox), std_chain);
  r.Get("/user/:uname", ui::HxWrap(ShowProfile), std_chain);
  r.Post("/quick_email", ui::HxWrap(QuickEMail), std_chain);
  r.Get("/profile_photo", ui::HxWrap(ProfilePhotoForm), std_chain);
  r.Post("/profile_photo", ui::HxWrap(ProfilePhoto), std_chain);
  r.Get("/hotlist", ui::HxWrap(Hotlist), std_chain);
  return t;
}

// Uses the process's global session store and a limiter built from the config.
Result<RouteTable> setupRoutes() { return setupRoutesWith(ui::GlobalSessionStore(), ui::RateLimiterFromConfig()); }

}  // namespace hx
