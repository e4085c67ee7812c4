/*
 * Points the workspace at one vault folder, then indexes it and refreshes the snapshot.
 * configure_memory_vault settles the connector kind, has the folder checked over SSH or created
 * locally, and stores the vault row after that has succeeded, so a refused folder leaves the row
 * as it was. The scan works from the stored row's values, and the snapshot is read after it to
 * take in its results. TRY hands the first error straight back to the caller, and the later steps
 * do not run.
 */
#include "memory_vault/memory_vault_configuration.h"

#include <system_error>

#include "agents/command_runners.h"
#include "core/text.h"
#include "core/time.h"
#include "memory_vault/memory_vault_sync.h"
#include "snapshot/initialize_workspace.h"
#include "snapshot/snapshot_files.h"
#include "snapshot/workspace_snapshot_reader.h"
#include "workspace/memory_vault.h"
#include "workspace/workspace_paths.h"

namespace orvel {

namespace {

// An attached vault must already be a readable folder there; nothing is created remotely.
Status check_remote_vault_root(const std::optional<std::string>& machine_id, const std::string& root_text,
                               const std::vector<MachineRecord>& machines) {
    if (!machine_id) return fail("Choose a paired machine for this vault connector.");
    const auto machine = TRY(find_machine_by_id(machines, *machine_id));
    const auto target = non_empty_trimmed(machine.ssh_host);
    if (!target) return fail("Attached-machine vaults require an SSH target.");
    // The quotes keep a path with blanks in one piece; they also stop the remote shell from
    // expanding "~".
    const auto tested =
        TRY(run_ssh_command(*target, "test -d " + quote_posix_shell_argument(root_text) + " && printf ok"));
    // Searches for "ok" instead of comparing the whole output, so other text printed by the remote
    // login does not fail the check.
    if (!tested.success || tested.standard_output.find("ok") == std::string::npos)
        return fail("Remote vault path is not readable: " + root_text);
    return {};
}

Result<std::filesystem::path> prepare_local_vault_root(const std::string& root_text) {
    const auto folder = TRY(expand_vault_root_path(root_text));
    std::error_code error;
    // A folder that already exists is not an error, so configuring the same vault again works.
    std::filesystem::create_directories(folder, error);
    if (error) return fail("Unable to create memory vault at " + folder.string() + ": " + error.message());
    TRY(ensure_vault_scaffolding(folder));
    return folder;
}

}  // namespace

Result<WorkspaceSnapshot> configure_memory_vault(const MemoryVaultInput& input) {
    TRY(initialize_workspace(TRY(resolve_workspace_root())));
    const auto root = TRY(resolve_workspace_root());
    auto db = TRY(open_workspace_db(root));
    const auto machines = TRY(read_workspace_snapshot(db, root)).machines;

    const auto machine_id = non_empty_trimmed(input.machine_id);
    // An explicit kind wins; without one, a machine id implies "attached_machine", and with
    // neither the vault is a local folder.
    std::string connector_kind = "local_folder";
    if (const auto kind = non_empty_trimmed(input.connector_kind)) connector_kind = *kind;
    else if (machine_id) connector_kind = "attached_machine";
    const std::string root_text(trim_unicode_whitespace(input.root_path));
    if (root_text.empty()) return fail("Choose an Obsidian vault path.");

    MemoryVault vault;
    // Any kind other than "attached_machine" takes the local branch and may create folders on this
    // computer.
    if (connector_kind == "attached_machine") {
        TRY(check_remote_vault_root(machine_id, root_text, machines));
        vault.root_path = root_text;
    } else {
        // The row keeps the folder that was actually prepared, so later scans find it.
        vault.root_path = TRY(prepare_local_vault_root(root_text)).string();
    }
    // Without an id the vault is stored as "default", so repeated calls that give none all address
    // that same id.
    vault.id = input.id.value_or("default");
    if (const auto name = non_empty_trimmed(input.name)) vault.name = *name;
    else vault.name = default_memory_vault_name(machine_id, machines);
    vault.connector_kind = connector_kind;
    vault.machine_id = machine_id;
    vault.status = "ready";
    vault.manifest_path = memory_context_manifest_path(root);
    vault.updated_at = now_rfc3339_utc();
    TRY(upsert_memory_vault(db, vault));
    TRY(scan_memory_vault(db, root, vault));
    // Read anew because the earlier read, used for the machines, predates the vault row and the
    // scan.
    auto snapshot = TRY(read_workspace_snapshot(db, root));
    TRY(write_workspace_snapshot(root, snapshot));
    return snapshot;
}

}  // namespace orvel
