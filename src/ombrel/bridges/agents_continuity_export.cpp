#include "ombrel/bridges/agents_continuity_export.h"

#include <cstdio>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "account/account_reference.h"
#include "core/continuity_identifier.h"
#include "core/database.h"
#include "core/sha256.h"
#include "core/text.h"
#include "ombrel/bridges/agents_continuity_rules.h"
#include "ombrel/bridges/continuity_naming.h"
#include "ombrel/crypto/continuity_data_key.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/ledger/continuity_batch_pause.h"
#include "ombrel/ledger/continuity_record_order.h"
#include "ombrel/ledger/local_continuity_append.h"

namespace orvel {
namespace agents_export {

struct PublishedState {
    std::int64_t revision = 0;
    std::string updated_at;
    bool tombstone = false;
};

struct PublishDecision {
    std::string event_type;
    std::int64_t revision = 1;
};

Result<std::optional<PublishedState>> read_published(WorkspaceDatabase& db, std::string_view account,
                                                     std::string_view entity_id) {
    return db.query_optional(
        "SELECT revision, origin_device_id, updated_at, tombstone\n"
        "             FROM ombrel_continuity_contacts_agents\n"
        "             WHERE owner_account_ref=?1 AND entity_id=?2 AND kind='agent'",
        [](const db::Statement& row) {
            return PublishedState{row.column_int64(0), row.column_text(2), row.column_int64(3) != 0};
        },
        account, entity_id);
}

// Instants, not texts: "…:05Z" is later than "…:05.500Z" by bytes only. Texts
// that do not parse fall back to byte order.
bool is_later(std::string_view source, std::string_view published) {
    const auto a = parse_rfc3339(source);
    const auto b = parse_rfc3339(published);
    if (a && b) return *a > *b;
    return source > published;
}

// Nothing when what was published is current.
Result<std::optional<PublishDecision>> publish_rule(WorkspaceDatabase& db, std::string_view account,
                                                    std::string_view entity_id, std::string_view updated_at) {
    const auto published = TRY(read_published(db, account, entity_id));
    if (!published) return PublishDecision{"agent.upserted", 1};
    if (!published->tombstone && !is_later(updated_at, published->updated_at)) return std::nullopt;
    const auto revision = published->revision == std::numeric_limits<std::int64_t>::max()
                              ? published->revision
                              : std::max<std::int64_t>(published->revision + 1, 1);
    return PublishDecision{"agent.customized", revision};
}

void name_skipped_agent(std::string_view id, std::string_view reason) {
    const std::string shown = is_continuity_identifier(id) ? std::string(id) : std::string("(an invalid id)");
    std::fprintf(stderr, "agent continuity export skipped agent %s: %.*s\n", shown.c_str(), int(reason.size()),
                 reason.data());
}

// Quarn stays out of the pass without failing it, and the log says why.
void name_unread_quarn(std::string_view reason) {
    std::fprintf(stderr, "agent continuity export left Quarn out: %.*s\n", int(reason.size()), reason.data());
}

Result<std::optional<AgentContinuityChange>> quarn_change(WorkspaceDatabase& db, const AccountAuthority& authority,
                                                          const QuarnContinuityAccess& quarn) {
    // Opening the store proves every Quarn row; the publish rule needs only the
    // identity's updated-at, so a pass that finds nothing new opens nothing.
    // An opened identity meets the rule again below. The column read here is the
    // one the opened identity carries (the seal covers the presentation, not the
    // times), so this only skips an opening whose rule would skip as well; what is
    // published is always the opened, proven presentation.
    if (quarn.read_identity_updated_at_on) {
        const auto updated_at = quarn.read_identity_updated_at_on(db, authority);
        if (!updated_at) {
            name_unread_quarn(updated_at.error());
            return std::nullopt;
        }
        if (*updated_at && !TRY(publish_rule(db, authority.active_account_ref, "agent.quarn", **updated_at)))
            return std::nullopt;
    }
    // A later pass exports what the exit pass leaves out.
    std::optional<QuarnContinuityIdentity> identity;
    if (has_continuity_batch_pause() && quarn.read_settled_identity) {
        // A sync pass lets its hold go for the read of a settled store, whose
        // proof of every Quarn row needs no lock: a command waits for none of
        // it, and the authority is checked again as the hold is taken back. An
        // opening with writing to do goes on below, under the hold.
        Result<std::optional<QuarnContinuityIdentity>> settled = std::nullopt;
        TRY(run_with_continuity_hold_let_go([&]() -> Status {
            settled = quarn.read_settled_identity(authority);
            return {};
        }));
        if (!settled) {
            name_unread_quarn(settled.error());
            return std::nullopt;
        }
        identity = std::move(*settled);
    }
    if (identity) {
        // Read above.
    } else if (continuity_exit_begun()) {
        auto settled = quarn.read_settled_identity(authority);
        if (!settled) name_unread_quarn(settled.error());
        if (!settled || !*settled) return std::nullopt;
        identity = std::move(**settled);
    } else {
        auto opened = quarn.read_identity(authority);
        if (!opened) {
            name_unread_quarn(opened.error());
            return std::nullopt;
        }
        identity = std::move(*opened);
    }
    const auto decision = TRY(publish_rule(db, authority.active_account_ref, "agent.quarn", identity->updated_at));
    if (!decision) return std::nullopt;
    AgentContinuityChange change;
    auto name = require_agent_text("displayName", identity->display_name, 80);
    auto personality = require_agent_text("personality", identity->personality, 400);
    if (!name || !personality) return std::nullopt;
    change.display_name = std::move(*name);
    change.personality = std::move(*personality);
    if (identity->avatar) {
        auto avatar = require_agent_text("avatar", *identity->avatar, 160);
        if (!avatar) return std::nullopt;
        change.avatar = std::move(*avatar);
    }
    if (identity->voice) {
        auto voice = require_agent_text("voice", *identity->voice, 80);
        if (!voice) return std::nullopt;
        change.voice = std::move(*voice);
    }
    change.agent_id = "quarn";
    change.runtime_id = "runtime.orvel-native";
    change.relationship = "assistant";
    change.updated_at = identity->updated_at;
    change.event_type = decision->event_type;
    change.revision = decision->revision;
    return change;
}

struct LocalAgentRow {
    std::string id, name, runtime, role, updated_at;
};

LocalContinuityChange ledger_change(const AgentContinuityChange& change) {
    nlohmann::json data = {{"agentId", change.agent_id},
                           {"displayName", change.display_name},
                           {"runtimeId", change.runtime_id},
                           {"relationship", change.relationship}};
    if (change.personality) data["personality"] = *change.personality;
    if (change.avatar) data["avatar"] = *change.avatar;
    if (change.voice) data["voice"] = *change.voice;
    const auto entity_id = agent_entity_id(change.agent_id);
    const auto event_id =
        agent_continuity_event_id(change.agent_id, change.revision, change.event_type, change.updated_at);
    LocalContinuityChange out;
    out.event_id = event_id;
    out.entity_id = entity_id;
    out.revision = change.revision;
    out.tombstone = false;
    out.occurred_at = change.updated_at;
    out.received_at = change.updated_at;
    out.hlc_counter = change.revision;
    out.correlation_id = entity_id;
    out.causation_id = event_id;
    out.domain = "contacts.agents";
    out.event_type = change.event_type;
    out.data = std::move(data);
    return out;
}

}  // namespace agents_export

Status ensure_agents_table(WorkspaceDatabase& db) {
    return db.execute(
        "CREATE TABLE IF NOT EXISTS agents (\n"
        "            id TEXT PRIMARY KEY, name TEXT NOT NULL, runtime TEXT NOT NULL,\n"
        "            host_id TEXT, role TEXT NOT NULL, soul_path TEXT,\n"
        "            working_directory TEXT, message_command TEXT, risk TEXT NOT NULL,\n"
        "            status TEXT NOT NULL, updated_at TEXT NOT NULL\n"
        "        );");
}

Result<std::string> require_agent_text(std::string_view field, std::string_view text, std::size_t max_scalars) {
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || utf8_prefix_scalars(trimmed, max_scalars).size() != trimmed.size())
        return fail(fmt::format("agent continuity {} must contain 1 to {} characters; contract pack 1.3.0 cannot "
                                "represent this value losslessly",
                                field, max_scalars));
    return std::string(trimmed);
}

std::string agent_runtime_id(std::string_view runtime) {
    std::string mapped;
    map_continuity_slug_characters(lower_ascii(trim_unicode_whitespace(runtime)), mapped);
    std::string slug;
    for (const char c : mapped)
        if (c != '-' || (!slug.empty() && slug.back() != '-')) slug.push_back(c);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    slug = std::string(utf8_prefix_scalars(slug, 100));
    if (slug.size() < 2) slug = "external";
    return "runtime." + slug;
}

std::string agent_relationship(std::string_view role) {
    const auto lowered = lower_ascii(trim_unicode_whitespace(role));
    if (lowered == "assistant" || lowered == "native") return "assistant";
    if (lowered == "owner" || lowered == "system") return lowered;
    return "external";
}

std::string agent_continuity_event_id(std::string_view agent_id, std::int64_t revision, std::string_view event_type,
                                      std::string_view updated_at) {
    const auto text = fmt::format("{}:{}:{}:{}", agent_id, revision, event_type, updated_at);
    return "event.orvel.agent." + sha256_hex(text).substr(0, 24);
}

Result<std::vector<AgentContinuityChange>> collect_local_agent_changes(
    WorkspaceDatabase& db, const AccountAuthority& authority, std::string_view device_id,
    const std::optional<QuarnContinuityAccess>& quarn) {
    const auto& account = authority.active_account_ref;
    std::vector<AgentContinuityChange> changes;
    if (quarn)
        if (auto change = TRY(agents_export::quarn_change(db, authority, *quarn))) changes.push_back(std::move(*change));

    const auto rows = TRY(db.query_all(
        "SELECT id, name, runtime, role, updated_at\n"
        "             FROM agents\n"
        "             WHERE id <> 'quarn' AND status <> 'continuity-deleted'\n"
        "               AND NOT EXISTS (\n"
        "                 SELECT 1 FROM ombrel_continuity_contacts_agents imported\n"
        "                 WHERE imported.owner_account_ref=?1\n"
        "                   AND imported.kind='agent' AND imported.agent_id=agents.id\n"
        "                   AND imported.origin_device_id IS NOT NULL\n"
        "                   AND imported.origin_device_id <> ?2\n"
        "               )\n"
        "             ORDER BY updated_at ASC, id ASC",
        [](const db::Statement& row) {
            return agents_export::LocalAgentRow{row.column_text(0), row.column_text(1), row.column_text(2),
                                                row.column_text(3), row.column_text(4)};
        },
        account, device_id));
    for (const auto& row : rows) {
        if (auto valid = validate_contract_identifier(row.id, "agentId"); !valid) {
            agents_export::name_skipped_agent(row.id, valid.error());
            continue;
        }
        const auto decision = TRY(agents_export::publish_rule(db, account, agent_entity_id(row.id), row.updated_at));
        if (!decision) continue;
        auto name = require_agent_text("displayName", row.name, 80);
        if (!name) {
            agents_export::name_skipped_agent(row.id, name.error());
            continue;
        }
        AgentContinuityChange change;
        change.agent_id = row.id;
        change.display_name = std::move(*name);
        change.runtime_id = agent_runtime_id(row.runtime);
        change.relationship = agent_relationship(row.role);
        change.updated_at = row.updated_at;
        change.event_type = decision->event_type;
        change.revision = decision->revision;
        changes.push_back(std::move(change));
    }
    return changes;
}

Result<std::int64_t> sync_agent_continuity(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                           OsKeyringKeyStore& signing_keys, const CapturedAccountAuthority& authority,
                                           const std::optional<QuarnContinuityAccess>& quarn, const Clock& clock) {
    TRY(ensure_account_authority_unchanged(db, authority));
    if (!authority.authority) return fail(kAccountAuthoritySignInRequired);
    const auto& account = authority.authority->active_account_ref;
    TRY(ensure_agents_table(db));
    const auto identity = TRY(ensure_installation_identity(db, true, signing_keys));
    const auto changes = TRY(collect_local_agent_changes(db, *authority.authority, identity.device_id, quarn));
    if (changes.empty()) return 0;

    TRY(parse_account_authority_ref(account));
    const auto stream_id = "stream.agents." + account + "." + identity.device_id;
    TRY(validate_contract_identifier(stream_id, "agentsStreamId"));
    std::vector<LocalContinuityChange> ledger_changes;
    ledger_changes.reserve(changes.size());
    for (const auto& change : changes) ledger_changes.push_back(agents_export::ledger_change(change));

    LocalContinuityAppendOptions options;
    options.skip_held_event_ids = true;
    options.begin_error_prefix = "Unable to begin agent continuity materialization: ";
    options.commit_error_prefix = "Unable to commit agent continuity events: ";
    // Beside commands, in short batches: a whole first export of every agent held the lock for its length.
    std::int64_t appended = 0;
    TRY(run_continuity_batches(ledger_changes.size(), kLocalContinuityBatchSize,
                               [&](std::size_t begin, std::size_t count) -> Status {
                                   appended += static_cast<std::int64_t>(
                                       TRY(append_local_continuity_events(
                                               db, {data_keys, signing_keys}, stream_id,
                                               std::span(ledger_changes).subspan(begin, count), options, clock))
                                           .size());
                                   return {};
                               }));
    return appended;
}

bool compare_agent_roster_entries_for_testing(const nlohmann::json& first, const nlohmann::json& second) {
    return continuity_record_display_order(first, second);
}

ContinuityMaterialiser agents_materialiser() {
    return [](WorkspaceDatabase& db, const AccountAuthority&) -> Status {
        const auto credentials = platform::credential_store();
        ContinuityDataKeyStore data_keys(credentials, true);
        InstallationSigningKeyStore signing_keys(*credentials);
        TRY(sync_agent_continuity(db, data_keys, signing_keys, TRY(capture_account_authority(db)),
                                  installed_quarn_continuity_access()));
        return {};
    };
}

}  // namespace orvel
