#include "agents/machine_saving.h"

#include "agents/machine_sudo_password.h"
#include "agents/ssh_target.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/credential_store.h"
#include "workspace/machine_list_helpers.h"
#include "workspace/memory_notes.h"
#include "workspace/receipts.h"

namespace orvel {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::optional<std::string> trimmed_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = trimmed(*text);
    if (value.empty()) return std::nullopt;
    return value;
}

enum class CredentialOutcome { stored, preserved, none };

}  // namespace

std::string machine_sudo_locator(const std::string& machine_id) { return "machine:" + machine_id + ":sudo"; }

const MachineRecord* find_machine_to_update(const std::vector<MachineRecord>& machines, const MachineInput& input,
                                            const std::optional<std::string>& ssh_target) {
    for (const auto& machine : machines) {
        if (input.id) {
            if (machine.id == *input.id) return &machine;
        } else if (ssh_target) {
            if (machine.ssh_host == ssh_target) return &machine;
        } else if (unicode_lowercase(trimmed(machine.name)) == unicode_lowercase(trimmed(input.name))) {
            return &machine;
        }
    }
    return nullptr;
}

Status save_machine_row(WorkspaceDatabase& db, const MachineInput& input, const std::string& now) {
    const auto mode = trimmed_optional(input.connection_mode);
    const bool local = mode && lower_ascii(*mode) == "local";
    std::optional<std::string> target;
    if (!local)
        if (const auto host = trimmed_optional(input.ssh_host)) target = TRY(validate_ssh_target(*host));

    const auto machines = TRY(list_machines(db));
    const MachineRecord* existing = find_machine_to_update(machines, input, target);
    const std::string id = input.id ? *input.id : existing ? existing->id : new_prefixed_id("machine");

    std::optional<std::string> credential_id = existing ? existing->sudo_credential_id : std::nullopt;
    auto outcome = CredentialOutcome::none;
    const auto password = trimmed_optional(input.access_password);
    if (password) {
        const auto store = platform::credential_store();
        if (!store) return fail("Unable to initialize OS credential store: no credential store");
        const auto locator = machine_sudo_locator(id);
        if (auto saved = store->store(kMachineSudoService, locator, *password); !saved)
            return fail(platform::describe_credential_error(
                saved.error(), "Unable to save machine password in OS credential store: "));
        credential_id = locator;
        outcome = CredentialOutcome::stored;
    } else if (credential_id) {
        // The password belongs to the machine, not to its address: a new host
        // (a changed alias or IP) keeps it until the user types another.
        outcome = CredentialOutcome::preserved;
    }

    std::string status;
    if (local) status = "local";
    else if (target) status = "configured";
    else status = lower_ascii(input.os).find("windows") != std::string::npos ? "local" : "needs host";

    const auto tags_json = TRY(serialize_string_list_json(normalize_machine_tags(input.tags)));
    TRY(db.run("INSERT INTO machines (id, name, role, os, ssh_host, sudo_credential_id, sudo_access, tags_json, status, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
               "name = excluded.name, role = excluded.role, os = excluded.os, ssh_host = excluded.ssh_host, "
               "sudo_credential_id = excluded.sudo_credential_id, sudo_access = excluded.sudo_access, "
               "tags_json = excluded.tags_json, status = excluded.status, updated_at = excluded.updated_at",
               id, trimmed(input.name), trimmed(input.role), trimmed(input.os), target, credential_id,
               std::int64_t{credential_id ? 1 : 0}, tags_json, status, now));

    const char* credential = outcome == CredentialOutcome::stored    ? "stored in ORVEL_OS_MACHINE_SUDO"
                             : outcome == CredentialOutcome::preserved ? "existing locator preserved"
                                                                       : "not stored";
    return insert_receipt(db, Receipt{new_prefixed_id("receipt"), now, "Save Machine", trimmed(input.name),
                                      existing ? "machine updated" : "machine saved",
                                      std::string("mode=machine configuration\nsudo=false\npassword_used=false\n"
                                                  "connection_mode=") +
                                          (local ? "local" : "ssh") + "\ncredential=" + credential +
                                          "\nsecret_displayed=false"});
}

}  // namespace orvel
