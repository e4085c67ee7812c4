#pragma once
// The host's one native skill, Delegate: its per-account switch, the doctrine file
// the persona and the user edit, and the skills view with the live routing plan.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pellion/pellion_host_views.h"

namespace orvel {

struct PellionRuntime;

inline constexpr std::size_t pellion_doctrine_limit_bytes = 262144;

std::filesystem::path pellion_delegate_doctrine_path(const PellionRuntime& runtime);
Result<std::string> read_pellion_delegate_doctrine(const std::filesystem::path& path);

Result<std::vector<PellionNativeSkill>> list_pellion_native_skills(PellionRuntime& runtime);
Result<PellionDelegateState> set_pellion_delegate_enabled(PellionRuntime& runtime, bool enabled);
// Replaces the doctrine only when the editor's base hash is the hash of the file as it is now.
Result<PellionNativeSkill> update_pellion_native_skill(PellionRuntime& runtime, std::string_view skill_id,
                                                       std::string_view markdown, std::string_view base_hash);

}  // namespace orvel
