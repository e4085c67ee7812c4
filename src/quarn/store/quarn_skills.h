#pragma once
// Quarn skills: user-authored instruction bundles, each offered to the agent as
// one registry tool of source "skill"; the content is sealed, and skills move
// between accounts through an export file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace orvel {

struct QuarnStore;

struct QuarnSkillInput {
    std::optional<std::string> skill_id;  // absent, null or blank: a new skill
    std::string name;
    std::string trigger_description;
    std::string markdown;
    std::vector<std::string> tool_allowlist;
    bool enabled = true;
};

struct QuarnSkill {
    std::string skill_id;
    std::string name;
    std::string trigger_description;
    std::string markdown;
    std::vector<std::string> tool_allowlist;
    std::string registry_tool_id;
    bool enabled = false;
    std::string created_at;
    std::string updated_at;
};

// "skill." and the tool-safe form of the name, or "skill.untitled".
std::string quarn_skill_registry_tool_id(std::string_view name);

Result<QuarnSkill> upsert_quarn_skill(QuarnStore& store, const QuarnSkillInput& input);
Status remove_quarn_skill(QuarnStore& store, std::string_view skill_id);

// "Unable to load Quarn skill: " and the cause (no row too).
Result<QuarnSkill> read_quarn_skill(QuarnStore& store, std::string_view skill_id);
// By name, then skill id; "Unable to load Quarn skills: " when the ids cannot be read.
Result<std::vector<QuarnSkill>> list_quarn_skills(QuarnStore& store);

// The skill a registry tool of source "skill" runs.
Result<QuarnSkill> resolve_quarn_registry_tool_binding(QuarnStore& store, std::string_view registry_tool_id);

// The export file: "version" 1 and the skills without ids, indented by two spaces.
Result<std::string> export_quarn_skill_bundle(QuarnStore& store);
// Every entry saved as a new skill, in file order; the first failure ends the import.
Result<std::vector<QuarnSkill>> import_quarn_skill_bundle(QuarnStore& store, std::string_view text);

nlohmann::ordered_json quarn_skill_json(const QuarnSkill& skill);

}  // namespace orvel
