// The group information page's member rules without its widgets: who may be added (the
// 200-member limit counted before asking the server) and who may be removed (administrators
// never are).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "group/records.h"
#include "shell/main/friend_flows.h"

namespace shell {

constexpr std::size_t group_member_limit = 200;

// The picked users who are not yet members (same server, user number and division code), in
// pick order and each once; none when the shown members and these would number more than
// the limit.
std::optional<std::vector<group::UserRecord>> members_to_add(
    const std::vector<group::GroupMember>& shown, const std::vector<PickedUser>& picked);

// The selected members who are not administrators.
std::vector<group::UserRecord> members_to_remove(const std::vector<group::GroupMember>& selected);

// Command 32802: the user picker, the rules, then slot 98. Shows the limit and the failure;
// true when the request was sent and taken.
bool add_group_members(ModuleCalls& modules, int32_t group_id,
                       const std::vector<group::GroupMember>& shown);
// Command 32803: after its question, slot 99 with the selected non-administrators (the
// result is not shown). False when the person said no.
bool remove_group_members(int32_t group_id, const std::vector<group::GroupMember>& selected);

}  // namespace shell
