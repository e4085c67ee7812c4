/*
 * Writes a sync state out as a folder tree and records the export three times: in a log file, as
 * an export receipt and as a workspace receipt. Folders are made first, file contents are gathered
 * in memory, then one call replaces the files, and the receipts follow once that has succeeded.
 * The variant for a selection filters the agents and clears their old folders before it runs the
 * same export. The status functions read back the newest receipt, or count files on disk when
 * there is none.
 */
#include "ombrel/sync/ombrel_sync_export.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "ombrel/ledger/orvel_node_memory.h"
#include "ombrel/sync/ombrel_sync_documents.h"
#include "workspace/atomic_file.h"
#include "workspace/receipts.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

// This one text goes into the state header, the agent files, the receipts and the status answer,
// so a change here shows in each of them.
constexpr std::string_view kRedactionNotice =
    "Exported Ombrel sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and "
    "hidden/system/developer prompt fields.";

std::string export_display(const fs::path& path) { return path.string(); }

std::string relative_path_text(const fs::path& root, const fs::path& path) {
    // The comparison works on the path text alone and does not touch the disk. With root
    // "/w/Ombrel Sync", the path "/w/Ombrel Sync/agents/ada/profile.json" gives
    // "agents/ada/profile.json". A path outside the root, or one with no relative form, is
    // returned in full.
    const auto relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return export_display(path);
    return relative.string();
}

// A link here would carry the export's writes out of the workspace.
Status refuse_symlink(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the link itself, where status would report its target. A path that
    // does not exist yet passes, which lets a first export create its folders.
    const auto status = fs::symlink_status(path, error);
    if (!error && fs::is_symlink(status))
        return fail("Refusing to export Ombrel sync folders through the symbolic link " + export_display(path));
    return {};
}

Status create_folder(const fs::path& folder) {
    // Every ancestor inside the export is checked before anything is made below it.
    TRY(refuse_symlink(folder));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(error.message());
    // The check is repeated after creation, since create_directories also succeeds when the name
    // already leads to a folder, which could be by way of a link.
    return refuse_symlink(folder);
}

bool export_text_is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::string agent_context(const OmbrelImportedAgent& agent) {
    // Blank means nothing is left after trimming Unicode white space. That trimming decides the
    // choice alone; text that is not blank is written with its own spacing.
    const std::string body = export_text_is_blank(agent.context_md) ? "No imported context summary is available yet."
                                                        : agent.context_md;
    return fmt::format("# {}\n\nRuntime: {}\nRole: {}\nUpdated: {}\n\n{}\n", agent.name, agent.runtime, agent.role,
                       agent.updated_at, body);
}

std::string agent_personality(const OmbrelImportedAgent& agent) {
    const std::string body =
        export_text_is_blank(agent.personality_md)
            ? "No exported personality summary is available yet. Hidden prompts and setup material are not exported."
            : agent.personality_md;
    return fmt::format("# {} Personality\n\nRedaction policy: {}\n\n{}\n", agent.name, kRedactionNotice, body);
}

std::string node_memory_summary(const OmbrelOrvelNodeMemory& memory) {
    if (export_text_is_blank(memory.summary_md))
        return "# ORVEL Node Memory\n\nNo imported memory summary is available yet.\n\nUpdated: " + memory.updated_at +
               "\n";
    return "# ORVEL Node Memory\n\nUpdated: " + memory.updated_at + "\n\n" + memory.summary_md + "\n";
}

// The objects the export builds itself are written with their keys in byte order.
nlohmann::ordered_json state_header(const OmbrelSyncState& state) {
    // The device objects come from the row writer and keep its declared order, unlike the object
    // around them.
    auto devices = nlohmann::ordered_json::array();
    for (const auto& device : state.paired_devices) devices.push_back(OmbrelDevice_to_json(device));
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["agentCount"] = state.imported_agents.size();
    value["companionRoute"] = state.companion_route;
    value["contractId"] = state.contract_id;
    value["enabled"] = state.enabled;
    value["lastSyncAt"] = json_or_null(state.last_sync_at);
    value["memoryEdgeCount"] = state.orvel_node_memory.edges.size();
    value["memoryEventCount"] = state.orvel_node_memory.events.size();
    value["memoryNodeCount"] = state.orvel_node_memory.nodes.size();
    value["networkServiceEnabled"] = true;
    value["pairedDevices"] = std::move(devices);
    value["pairingStatus"] = state.pairing_status;
    value["redactionPolicy"] = kRedactionNotice;
    value["status"] = state.status;
    // Byte order puts capitals before small letters, so "syncMode" comes before
    // "syncedConversationCount": 'M' is 77 and 'e' is 101. New keys have to be placed by the same
    // rule.
    value["syncMode"] = state.sync_mode;
    value["syncedConversationCount"] = state.synced_conversation_count;
    value["syncedReceiptCount"] = state.synced_receipt_count;
    value["updatedAt"] = state.updated_at;
    return value;
}

// Leaves out the context, the personality, the runtime state and the receipts, which the export
// writes to files of their own beside this one.
nlohmann::ordered_json agent_profile(const OmbrelImportedAgent& agent) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = agent.id;
    value["name"] = agent.name;
    value["profile"] = agent.profile;
    value["role"] = agent.role;
    value["runtime"] = agent.runtime;
    value["slug"] = agent.slug;
    value["sourceDeviceId"] = json_or_null(agent.source_device_id);
    value["updatedAt"] = agent.updated_at;
    return value;
}

nlohmann::ordered_json agent_runtime(const OmbrelImportedAgent& agent) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["redactionPolicy"] = kRedactionNotice;
    value["role"] = agent.role;
    value["runtime"] = agent.runtime;
    value["state"] = agent.runtime_state;
    value["updatedAt"] = agent.updated_at;
    return value;
}

// Folder names of one export: the base the first time, then base and the id's
// slug; a name some earlier agent already took gets "-2", "-3", ... so no two
// agents ever share a folder.
class AgentFolderNames {
public:
    std::string next(const OmbrelImportedAgent& agent) {
        // For three agents whose slugs come out as "ada", "ada" and "ada-x1", where the second has
        // the id "x1", the names are "ada", "ada-x1" and "ada-x1-2". The third has a base not seen
        // before, yet its name was taken by the second, which is why bases and final names are
        // kept in separate sets.
        auto base = slugify_text(export_text_is_blank(agent.slug) ? agent.name : agent.slug);
        if (base.empty()) base = "agent";
        std::string name = bases_.insert(base).second ? base : base + "-" + slugify_text(agent.id);
        if (!names_.contains(name)) {
            names_.insert(name);
            return name;
        }
        for (std::uint64_t n = 2;; ++n) {
            auto numbered = name + "-" + std::to_string(n);
            // The insert both tests and reserves the name, and the loop ends because the set is
            // finite.
            if (names_.insert(numbered).second) return numbered;
        }
    }

private:
    std::set<std::string> bases_;
    std::set<std::string> names_;
};

Status append_receipt_line(const fs::path& log, const OmbrelExportReceipt& receipt) {
    // create_folder looks at folders and not at the log, so the log file gets its own check before
    // each append.
    TRY(refuse_symlink(log));
    std::ofstream out(log, std::ios::binary | std::ios::app);
    if (!out) return fail("Unable to open " + export_display(log) + " for appending");
    out << OmbrelExportReceipt_write_json(receipt) << '\n';
    // Flushing here brings a failed write into the stream state while it can still be reported;
    // left to the destructor, the error would be lost.
    out.flush();
    if (!out) return fail("Unable to append to " + export_display(log));
    return {};
}

}  // namespace

std::string_view ombrel_export_redaction_notice() { return kRedactionNotice; }

fs::path ombrel_export_root(const fs::path& workspace_root) { return workspace_root / kOmbrelSyncFolderName; }

// Nothing is deleted here: the folder of an agent that has left the state stays on disk unless the
// selection variant clears it. A failing step returns at once and earlier steps are not undone, so
// files may already be replaced when a receipt fails to be stored.
Result<OmbrelExportReceipt> export_ombrel_sync_folders(WorkspaceDatabase& db, const fs::path& workspace_root,
                                                       const OmbrelSyncState& state) {
    const auto root = ombrel_export_root(workspace_root);
    const auto agents_folder = root / "agents";
    const auto node_folder = root / "memory" / "orvel-node";
    // create_folder checks just the folder it is given, while create_directories would make
    // missing parents unchecked. The parents are therefore created one level at a time, from the
    // top down.
    TRY(create_folder(root));
    TRY(create_folder(agents_folder));
    TRY(create_folder(root / "memory"));
    TRY(create_folder(node_folder));

    // Contents are collected before any file is replaced, so an agent folder that is refused or
    // cannot be created ends the export with the old files still in place.
    std::vector<FileReplacement> files;
    files.push_back({root / "state.json", to_pretty_json(state_header(state))});
    {
        auto domains = nlohmann::ordered_json::array();
        for (const auto& domain : state.domains) domains.push_back(OmbrelSyncDomain_to_json(domain));
        files.push_back({root / "domains.json", to_pretty_json(domains)});
    }
    // The names live for one export and depend on the order of the agents in the state, so
    // reordering agents with the same slug can swap their folders.
    AgentFolderNames names;
    for (const auto& agent : state.imported_agents) {
        const auto folder = agents_folder / names.next(agent);
        TRY(create_folder(folder));
        files.push_back({folder / "profile.json", to_pretty_json(agent_profile(agent))});
        files.push_back({folder / "context.md", agent_context(agent)});
        files.push_back({folder / "personality.md", agent_personality(agent)});
        files.push_back({folder / "runtime.json", to_pretty_json(agent_runtime(agent))});
        files.push_back({folder / "receipts.jsonl",
                         write_json_lines(agent.receipts, [](const nlohmann::json& r) { return to_compact_json(r); })});
    }
    const auto& memory = state.orvel_node_memory;
    files.push_back({node_folder / "summary.md", node_memory_summary(memory)});
    files.push_back({node_folder / "detailed.json", to_pretty_json(memory.detailed)});
    files.push_back({node_folder / "events.jsonl", write_json_lines(memory.events, OmbrelOrvelNodeEvent_write_json)});
    files.push_back({node_folder / "nodes.jsonl", write_json_lines(memory.nodes, OmbrelOrvelNodeNode_write_json)});
    files.push_back({node_folder / "edges.jsonl", write_json_lines(memory.edges, OmbrelOrvelNodeEdge_write_json)});
    // The receipts come after this call because they state what was written; a failure here leaves
    // no log line and no stored receipt.
    TRY(replace_files_atomically(files));

    const auto log = root / kOmbrelExportReceiptLog;
    auto written = nlohmann::json::array();
    // Paths are kept relative to the export root, so the manifest reads the same wherever the
    // workspace lies.
    for (const auto& file : files) written.push_back(relative_path_text(root, file.path));
    OmbrelExportReceipt receipt;
    receipt.id = new_prefixed_id("ombrel-export");
    receipt.export_root = export_display(root);
    // The extra one is the receipt log, which is not in the list of replaced files. With two
    // agents that makes 2 files at the top, 2 times 5 for the agents and 5 for the node memory, so
    // the manifest names 17 files and the count is 18.
    receipt.file_count = static_cast<std::int64_t>(files.size()) + 1;
    receipt.agent_count = static_cast<std::int64_t>(state.imported_agents.size());
    receipt.memory_event_count = static_cast<std::int64_t>(memory.events.size());
    receipt.redaction_policy = std::string(kRedactionNotice);
    receipt.manifest = nlohmann::json{{"agentCount", receipt.agent_count},
                                      {"files", std::move(written)},
                                      {"memoryEventCount", receipt.memory_event_count},
                                      {"networkServiceEnabled", true},
                                      {"receiptPath", relative_path_text(root, log)}};
    receipt.created_at = now_rfc3339_utc();
    // The log line is written before the database rows, so an append that fails leaves no row
    // claiming this export.
    TRY(append_receipt_line(log, receipt));
    TRY(insert_ombrel_export_receipt(db, receipt));
    Receipt workspace_receipt;
    workspace_receipt.id = new_prefixed_id("receipt");
    // Both receipts carry the same time, taken once above, which lets them be matched with each
    // other.
    workspace_receipt.timestamp = receipt.created_at;
    workspace_receipt.action = "Export Ombrel Sync Folders";
    workspace_receipt.target = receipt.export_root;
    workspace_receipt.result = fmt::format("exported {} files", receipt.file_count);
    workspace_receipt.proof = fmt::format(
        "path={}\nagent_count={}\nmemory_event_count={}\nredaction_policy={}\nnetwork_service_enabled=true",
        receipt.export_root, receipt.agent_count, receipt.memory_event_count, kRedactionNotice);
    TRY(insert_receipt(db, workspace_receipt));
    return receipt;
}

// The scoped flag is not looked at: an empty id list drops every agent, so a caller with an
// unscoped selection has to take the plain export instead. The state is a copy, so the caller's
// agents stay as they are. The node memory is exported in full whatever the selection says.
Result<OmbrelExportReceipt> export_ombrel_sync_folders_for_selection(WorkspaceDatabase& db,
                                                                     const fs::path& workspace_root,
                                                                     OmbrelSyncState state,
                                                                     const OmbrelMemberExportSelection& selection) {
    const std::set<std::string> included(selection.included_member_ids.begin(), selection.included_member_ids.end());
    std::erase_if(state.imported_agents,
                  [&](const OmbrelImportedAgent& agent) { return !included.contains(agent.id); });
    const auto root = ombrel_export_root(workspace_root);
    // Both links are refused before anything is removed. Were the root a link, remove_all would
    // delete an "agents" folder at the link's target.
    TRY(refuse_symlink(root));
    const auto agents_folder = root / "agents";
    TRY(refuse_symlink(agents_folder));
    std::error_code error;
    // On a first export there is no "agents" folder and the removal is skipped. Once it has been
    // removed, a later failure in the export does not bring the old agent folders back.
    if (fs::exists(fs::symlink_status(agents_folder, error))) {
        fs::remove_all(agents_folder, error);
        if (error) return fail(error.message());
    }
    return export_ombrel_sync_folders(db, workspace_root, state);
}

std::uint64_t count_files_recursive(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A missing folder ends here too, so a workspace without an export counts 0.
    if (error) return 0;
    std::uint64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        // An error while stepping ends the walk of this folder but keeps what was counted so far.
        if (error) break;
        std::error_code entry_error;
        const auto status = it->status(entry_error);
        // An entry whose status cannot be read, such as a dangling link, is passed over and the
        // walk goes on.
        if (entry_error) continue;
        if (fs::is_directory(status)) count += count_files_recursive(it->path());
        else if (fs::is_regular_file(status)) ++count;
    }
    return count;
}

nlohmann::ordered_json OmbrelExportStatus_to_json(const OmbrelExportStatus& status) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["exportRoot"] = status.export_root;
    value["exists"] = status.exists;
    value["fileCount"] = status.file_count;
    value["latestReceipt"] =
        status.latest_receipt ? OmbrelExportReceipt_to_json(*status.latest_receipt) : nlohmann::ordered_json(nullptr);
    value["redactionPolicy"] = kRedactionNotice;
    value["updatedAt"] = status.updated_at;
    return value;
}

// The count and the existence flag have different sources: with a receipt the count is the one
// recorded at export time, while the flag is read from disk now. A deleted folder can therefore
// show a count of 18 and not exist.
OmbrelExportStatus read_ombrel_export_status_of(const fs::path& workspace_root, const OmbrelSyncState& state) {
    const auto root = ombrel_export_root(workspace_root);
    OmbrelExportStatus status;
    status.export_root = export_display(root);
    if (!state.export_receipts.empty()) {
        status.latest_receipt = state.export_receipts.front();
        // A negative stored count is raised to 0 before the cast; -1 would otherwise turn into
        // 18446744073709551615.
        status.file_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, status.latest_receipt->file_count));
    } else {
        status.file_count = count_files_recursive(root);
    }
    std::error_code error;
    status.exists = fs::exists(root, error) && !error;
    // This is the time of the status read, not of the last export, which is in the receipt.
    status.updated_at = now_rfc3339_utc();
    return status;
}

}  // namespace orvel
