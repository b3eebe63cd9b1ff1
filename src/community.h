// The community pages: a community's profile, joining (openly or with the
// community's join key) and leaving, the list of the viewer's communities,
// the member list with its search, and the creation of new communities.
// Every page but "/manage_comm" and "/create_comm" runs behind the
// community middleware, which has settled the current community, the
// viewer's membership and effective level before the page is called.
//
// Thread safety: the page functions keep no state of their own; they run on
// request threads over the thread-safe storage layer.
#pragma once

#include <string_view>

#include "ui/render_wrap.h"

namespace hx {

// GET "/comm/:cid" and "/comm/:cid/profile".
ui::PageResult ShowCommunity(ui::HxContext& ctx);
// GET "/comm/:cid/join": joins an open community, or shows the join-key
// dialog of a keyed one.
ui::PageResult JoinCommunity(ui::HxContext& ctx);
// POST "/comm/:cid/join": the join-key dialog submitted.
ui::PageResult JoinCommunityWithKey(ui::HxContext& ctx);
// GET "/comm/:cid/unjoin" (kind "prof") and "/comm/:cid/unj" (kind
// "manage"): the confirmation page. Any other kind is a start-up fault.
ui::HxPageFunc UnjoinCommunity(std::string_view kind);
// POST "/comm/:cid/unjoin": leaves the community when confirmed.
ui::PageResult UnjoinCommunityConfirm(ui::HxContext& ctx);
// GET and POST "/comm/:cid/members".
ui::PageResult MemberList(ui::HxContext& ctx);
ui::PageResult MemberSearch(ui::HxContext& ctx);
// GET "/manage_comm".
ui::PageResult ManageCommunities(ui::HxContext& ctx);
// GET and POST "/create_comm".
ui::PageResult CreateCommunityForm(ui::HxContext& ctx);
ui::PageResult CreateCommunity(ui::HxContext& ctx);

// The key under which failed join-key tries of a user in a community are
// counted.
std::string JoinKeyGuessKey(std::int32_t cid, std::int32_t uid);

}  // namespace hx
