/*
 * Stores an account's skills, each as a quarn_skills row plus an entry in the tool registry that
 * lets it be offered as a tool. The trigger description, markdown and allowlist are sealed
 * together in one column, while name, registry id and enabled flag stay in plain columns for
 * sorting and lookup. Saving validates first, registers the tool, then seals and writes the row,
 * and finally returns the skill read back from the store. Export and import use a versioned JSON
 * bundle, and imported entries go through the same upsert as single skills. Listing and registry
 * lookup both end in read_quarn_skill, which does the unsealing.
 */
#include "quarn/store/quarn_skills.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "quarn/store/quarn_row_columns.h"
#include "quarn/store/quarn_sealed_payloads.h"
#include "quarn/store/quarn_store.h"
#include "quarn/store/quarn_text_rules.h"
#include "quarn/store/quarn_tool_registry.h"

namespace orvel {

namespace {

// 2 * 1024 * 1024 bytes, the 2 MiB named in the import error; a text of exactly this size is
// accepted.
constexpr std::size_t kQuarnSkillImportMaxBytes = 2097152;
constexpr std::size_t kQuarnSkillImportMaxEntries = 100;

// The part of a skill that is sealed as one JSON object, so changing one of these fields means
// sealing all three again.
struct SkillContentPayload {
    std::string trigger_description;
    std::string markdown;
    std::vector<std::string> tool_allowlist;
};

std::string write_quarn_skill_content_json(const SkillContentPayload& content) {
    nlohmann::ordered_json out;
    out["triggerDescription"] = content.trigger_description;
    out["markdown"] = content.markdown;
    out["toolAllowlist"] = content.tool_allowlist;
    return to_compact_json(out);
}

// All three keys are required with their exact types, and one allowlist entry that is not a string
// rejects the whole content. An empty array is fine.
Result<SkillContentPayload> read_quarn_skill_content_json(std::string_view text) {
    auto value = parse_json_strict(text);
    auto invalid = [] { return fail(std::string(kQuarnPayloadInvalid)); };
    if (!value || !value->is_object()) return invalid();
    SkillContentPayload content;
    auto trigger = value->find("triggerDescription");
    auto markdown = value->find("markdown");
    auto allowlist = value->find("toolAllowlist");
    if (trigger == value->end() || !trigger->is_string() || markdown == value->end() || !markdown->is_string() ||
        allowlist == value->end() || !allowlist->is_array())
        return invalid();
    content.trigger_description = trigger->get<std::string>();
    content.markdown = markdown->get<std::string>();
    for (const auto& item : *allowlist) {
        if (!item.is_string()) return invalid();
        content.tool_allowlist.push_back(item.get<std::string>());
    }
    return content;
}

// Builds the registry entry for a skill. The trigger description serves as the tool's description,
// and the source "skill" is what upsert_quarn_skill tests to keep one skill out of another's
// allowlist.
QuarnRegistryTool quarn_skill_registry_definition(std::string_view tool_id, const std::string& name,
                                            const std::string& trigger, bool enabled) {
    QuarnRegistryTool tool;
    tool.tool_id = std::string(tool_id);
    tool.display_name = name;
    tool.description = trigger;
    tool.source = "skill";
    tool.capability = "skill.load";
    tool.risk = "low";
    tool.requires_approval = false;
    tool.proof_required = true;
    tool.enabled = enabled;
    // nlohmann turns a brace list of pairs that start with a string into an object, so the nesting
    // matters. The result describes an object with one optional string, context, of at most 2000
    // characters, and no other properties.
    tool.parameter_schema = {{"type", "object"},
                             {"additionalProperties", false},
                             {"properties", {{"context", {{"type", "string"}, {"maxLength", 2000}}}}}};
    return tool;
}

nlohmann::ordered_json quarn_skill_export_item(const QuarnSkill& skill) {
    nlohmann::ordered_json out;
    // The id is written as null, and the registry id and timestamps are left out, so the bundle
    // carries nothing tied to the stored row.
    out["skillId"] = nullptr;
    out["name"] = skill.name;
    out["triggerDescription"] = skill.trigger_description;
    out["markdown"] = skill.markdown;
    out["toolAllowlist"] = skill.tool_allowlist;
    out["enabled"] = skill.enabled;
    return out;
}

// Checks the shape of one bundle entry; lengths and allowlist contents are left to
// upsert_quarn_skill. Unknown keys are ignored.
Result<QuarnSkillInput> read_quarn_skill_import_item(const nlohmann::json& item) {
    auto invalid = [] { return fail(std::string("Quarn skill import is not valid ORVEL skill JSON")); };
    if (!item.is_object()) return invalid();
    QuarnSkillInput input;
    auto text = [&](const char* key, std::string& into) -> bool {
        auto found = item.find(key);
        if (found == item.end() || !found->is_string()) return false;
        into = found->get<std::string>();
        return true;
    };
    if (!text("name", input.name) || !text("triggerDescription", input.trigger_description) ||
        !text("markdown", input.markdown))
        return invalid();
    // The id may be missing, null or a string, but its value is not copied: an import does not
    // address existing skills.
    if (auto id = item.find("skillId"); id != item.end() && !id->is_null() && !id->is_string()) return invalid();
    // A missing allowlist means an empty one, but an explicit null is refused because it is not an
    // array.
    if (auto allowlist = item.find("toolAllowlist"); allowlist != item.end()) {
        if (!allowlist->is_array()) return invalid();
        for (const auto& entry : *allowlist) {
            if (!entry.is_string()) return invalid();
            input.tool_allowlist.push_back(entry.get<std::string>());
        }
    }
    // Unlike the allowlist, the enabled flag has no default and must be a real boolean.
    auto enabled = item.find("enabled");
    if (enabled == item.end() || !enabled->is_boolean()) return invalid();
    input.enabled = enabled->get<bool>();
    return input;
}

}  // namespace

std::string quarn_skill_registry_tool_id(std::string_view name) {
    const std::string safe = quarn_tool_safe_name(name, 160, true);
    // Names that reduce to nothing all share "skill.untitled", so a second such skill for the same
    // account is stopped by the clash check in upsert_quarn_skill.
    return safe.empty() ? "skill.untitled" : "skill." + safe;
}

Result<QuarnSkill> upsert_quarn_skill(QuarnStore& store, const QuarnSkillInput& input) {
    const std::string name = TRY(validate_quarn_required_text("Quarn skill name", input.name, 120));
    const std::string trigger =
        TRY(validate_quarn_required_text("Quarn skill trigger description", input.trigger_description, 600));
    // Only the check is used here: the returned text is dropped and the markdown is stored as
    // received, unlike the name and trigger, which are kept in their returned form.
    TRY(validate_quarn_required_text("Quarn skill markdown", input.markdown, 65536));
    // The limit counts entries before duplicates are removed, so 65 copies of one id are refused.
    // Entry length is measured in bytes.
    if (input.tool_allowlist.size() > 64) return fail("Quarn skill tool allowlist exceeds 64 entries");
    for (const auto& entry : input.tool_allowlist)
        if (trim_unicode_whitespace(entry).empty() || entry.size() > 180)
            return fail("Quarn skill tool allowlist contains an invalid id");
    std::vector<std::string> allowlist = input.tool_allowlist;
    // std::unique removes only neighbouring equals, so the sort has to come first: b, a, b becomes
    // a, b. The caller's order is not kept.
    std::sort(allowlist.begin(), allowlist.end());
    allowlist.erase(std::unique(allowlist.begin(), allowlist.end()), allowlist.end());
    for (const auto& entry : allowlist) {
        // Each id is looked up exactly as given, without trimming, and a failed lookup ends the
        // save before anything is written.
        auto tool = TRY(read_quarn_registry_tool(store, entry));
        if (tool.source == "skill") return fail("A skill allowlist cannot recursively include another skill");
    }

    // An id that is absent or just whitespace creates a skill. Any other id must belong to a
    // stored skill, so callers cannot choose the id of a new one.
    const bool is_new = !input.skill_id || trim_unicode_whitespace(*input.skill_id).empty();
    std::string skill_id;
    std::string registry_tool_id;
    if (!is_new) {
        auto stored = TRY(read_quarn_skill(store, trim_unicode_whitespace(*input.skill_id)));
        skill_id = stored.skill_id;
        // An update keeps the registry id from creation even when the name changes, so references
        // to the tool in other records stay valid.
        registry_tool_id = stored.registry_tool_id;
    } else {
        skill_id = "quarn.skill." + new_uuid_v4_hyphenated();
        registry_tool_id = quarn_skill_registry_tool_id(name);
    }
    // The third condition leaves out the skill being saved, which on an update would otherwise
    // clash with its own row.
    auto clash = store.connection.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM quarn_skills WHERE owner_account_ref = ?1 AND registry_tool_id = ?2 AND skill_id <> ?3",
        store.owner_account_ref, registry_tool_id, skill_id);
    if (!clash) return fail("Unable to inspect Quarn skill name: " + clash.error());
    if (*clash > 0) return fail("A Quarn skill with the same tool-safe name already exists");

    // The tool is registered before the row exists, which is why the two failure paths below take
    // the entry out again.
    TRY(register_quarn_tool(store, quarn_skill_registry_definition(registry_tool_id, name, trigger, input.enabled)));
    auto sealed = seal_quarn_payload_text(store.cipher(), store.owner_account_ref, "skill", skill_id, "content",
                                          write_quarn_skill_content_json({trigger, input.markdown, allowlist}));
    if (!sealed) {
        // Done for a new skill only: on an update the stored row still points to this registry
        // entry. The result is ignored so that the caller gets the original error.
        if (is_new) (void)unregister_quarn_tool(store, registry_tool_id);
        return fail(sealed.error());
    }
    const std::string now = quarn_timestamp_now();
    // ?7 fills both timestamps on insert. The update list omits created_at, so an existing skill
    // keeps its creation time and only updated_at moves.
    if (auto saved = store.connection.run(
            "INSERT INTO quarn_skills (owner_account_ref, skill_id, name, registry_tool_id, enabled, content_ciphertext, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (owner_account_ref, skill_id) "
            "DO UPDATE SET name = excluded.name, registry_tool_id = excluded.registry_tool_id, "
            "enabled = excluded.enabled, content_ciphertext = excluded.content_ciphertext, "
            "updated_at = excluded.updated_at",
            store.owner_account_ref, skill_id, name, registry_tool_id, input.enabled, *sealed, now);
        !saved) {
        if (is_new) (void)unregister_quarn_tool(store, registry_tool_id);
        return fail("Unable to save Quarn skill: " + saved.error());
    }
    return read_quarn_skill(store, skill_id);
}

Status remove_quarn_skill(QuarnStore& store, std::string_view skill_id) {
    // Read before the delete because the registry id is needed afterwards and is gone with the
    // row. A skill whose content cannot be opened therefore fails here and is not deleted.
    auto skill = TRY(read_quarn_skill(store, skill_id));
    if (auto deleted = store.connection.run("DELETE FROM quarn_skills WHERE owner_account_ref = ?1 AND skill_id = ?2",
                                            store.owner_account_ref, skill_id);
        !deleted)
        return fail("Unable to delete Quarn skill: " + deleted.error());
    // The delete itself succeeds even with no matching row, so the row count tells whether a skill
    // was really removed.
    if (store.connection.changes() != 1) return fail("Quarn skill was not found");
    return unregister_quarn_tool(store, skill.registry_tool_id);
}

Result<QuarnSkill> read_quarn_skill(QuarnStore& store, std::string_view skill_id) {
    auto skill = store.connection.query_one(
        "SELECT skill_id, name, registry_tool_id, enabled, content_ciphertext, created_at, updated_at FROM quarn_skills "
        "WHERE owner_account_ref = ?1 AND skill_id = ?2",
        [&](const db::Statement& row) -> Result<QuarnSkill> {
            QuarnSkill out;
            // The id is read ahead of the sealed column because it is part of the binding used to
            // open that column; kind "skill" and field "content" match those in
            // upsert_quarn_skill.
            out.skill_id = TRY(quarn_text_column(row, 0));
            auto plaintext = TRY(open_quarn_sealed_column(row, 4, store.cipher(), store.owner_account_ref, "skill",
                                                          out.skill_id, "content"));
            auto content = TRY(read_quarn_skill_content_json(plaintext));
            out.trigger_description = std::move(content.trigger_description);
            out.markdown = std::move(content.markdown);
            out.tool_allowlist = std::move(content.tool_allowlist);
            out.name = TRY(quarn_text_column(row, 1));
            out.registry_tool_id = TRY(quarn_text_column(row, 2));
            out.enabled = quarn_flag_column(row, 3);
            out.created_at = TRY(quarn_text_column(row, 5));
            out.updated_at = TRY(quarn_text_column(row, 6));
            return out;
        },
        store.owner_account_ref, skill_id);
    if (!skill) return fail("Unable to load Quarn skill: " + skill.error());
    return skill;
}

// Fetches the ids in name order, then loads each skill with its own query, so 3 skills take 4
// queries. One skill that fails to load fails the whole list.
Result<std::vector<QuarnSkill>> list_quarn_skills(QuarnStore& store) {
    auto ids = store.connection.query_all(
        "SELECT skill_id FROM quarn_skills WHERE owner_account_ref = ?1 ORDER BY name, skill_id",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref);
    if (!ids) return fail("Unable to load Quarn skills: " + ids.error());
    std::vector<QuarnSkill> skills;
    for (const auto& id : *ids) skills.push_back(TRY(read_quarn_skill(store, id)));
    return skills;
}

Result<QuarnSkill> resolve_quarn_registry_tool_binding(QuarnStore& store, std::string_view registry_tool_id) {
    // Goes from a registry tool id back to its skill. Any lookup failure gives the same message
    // and the underlying cause is dropped.
    auto skill_id = store.connection.query_one(
        "SELECT skill_id FROM quarn_skills WHERE owner_account_ref = ?1 AND registry_tool_id = ?2",
        [](const db::Statement& row) { return row.column_text(0); }, store.owner_account_ref, registry_tool_id);
    if (!skill_id) return fail("Registered skill tool has no skill bundle");
    return read_quarn_skill(store, *skill_id);
}

Result<std::string> export_quarn_skill_bundle(QuarnStore& store) {
    auto skills = TRY(list_quarn_skills(store));
    nlohmann::ordered_json envelope;
    envelope["version"] = 1;
    envelope["skills"] = nlohmann::ordered_json::array();
    for (const auto& skill : skills) envelope["skills"].push_back(quarn_skill_export_item(skill));
    try {
        // Indents by two spaces and leaves non-ASCII text unescaped. The strict handler throws on
        // invalid UTF-8, and the catch turns that into an error result.
        return envelope.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& error) {
        return fail("Unable to export Quarn skills: " + std::string(error.what()));
    }
}

Result<std::vector<QuarnSkill>> import_quarn_skill_bundle(QuarnStore& store, std::string_view text) {
    // Checked before parsing, so an oversized text is never parsed.
    if (text.size() > kQuarnSkillImportMaxBytes) return fail("Quarn skill import exceeds 2 MiB");
    auto envelope = parse_json_strict(text);
    constexpr std::string_view invalid = "Quarn skill import is not valid ORVEL skill JSON";
    if (!envelope || !(envelope->is_object() || envelope->is_array())) return fail(invalid);
    // The envelope is an object, or an array holding the version and the skills in that order.
    const nlohmann::json* version = nullptr;
    // Both pointers refer into the parsed envelope and stay null when a part is missing or the
    // array does not have exactly two elements, which the check below rejects.
    const nlohmann::json* items = nullptr;
    if (envelope->is_object()) {
        if (auto found = envelope->find("version"); found != envelope->end()) version = &*found;
        if (auto found = envelope->find("skills"); found != envelope->end()) items = &*found;
    } else if (envelope->size() == 2) {
        version = &(*envelope)[0];
        items = &(*envelope)[1];
    }
    // The version must be a non-negative integer that fits 32 bits: -1, 1.0 and 4294967296 are all
    // reported as invalid JSON, whereas 2 passes here and is refused later as unsupported.
    if (!version || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max() || !items || !items->is_array())
        return fail(invalid);
    std::vector<QuarnSkillInput> inputs;
    // All entries are read before the first one is saved, so a malformed entry anywhere in the
    // bundle leaves the store untouched. It is also reported ahead of a wrong version or too many
    // skills.
    for (const auto& item : *items) inputs.push_back(TRY(read_quarn_skill_import_item(item)));
    if (version->get<std::uint64_t>() != 1) return fail("Quarn skill import version is unsupported");
    if (inputs.size() > kQuarnSkillImportMaxEntries) return fail("Quarn skill import exceeds 100 skills");
    std::vector<QuarnSkill> saved;
    for (auto& input : inputs) {
        // Without an id, upsert_quarn_skill takes its create path, so an import adds skills and
        // never overwrites one; a name that clashes with a stored skill is an error.
        input.skill_id.reset();
        saved.push_back(TRY(upsert_quarn_skill(store, input)));
    }
    return saved;
}

// The full record including ids and timestamps, in contrast to quarn_skill_export_item, which
// leaves them out.
nlohmann::ordered_json quarn_skill_json(const QuarnSkill& skill) {
    nlohmann::ordered_json out;
    out["skillId"] = skill.skill_id;
    out["name"] = skill.name;
    out["triggerDescription"] = skill.trigger_description;
    out["markdown"] = skill.markdown;
    out["toolAllowlist"] = skill.tool_allowlist;
    out["registryToolId"] = skill.registry_tool_id;
    out["enabled"] = skill.enabled;
    out["createdAt"] = skill.created_at;
    out["updatedAt"] = skill.updated_at;
    return out;
}

}  // namespace orvel
