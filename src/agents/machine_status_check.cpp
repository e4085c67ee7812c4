#include "agents/machine_status_check.h"

#include "agents/command_runners.h"
#include "agents/ssh_target.h"
#include "core/ids.h"
#include "core/text.h"
#include "workspace/receipts.h"

namespace orvel {

const std::string_view kRemoteStatusProbeScript =
    "printf 'hostname='; hostname 2>/dev/null || true\n"
    "printf '\\nuser='; whoami 2>/dev/null || true\n"
    "printf '\\nos='; if [ -r /etc/os-release ]; then . /etc/os-release && printf '%s' "
    "\"${PRETTY_NAME:-${NAME:-unknown}}\"; else uname -s 2>/dev/null || true; fi\n"
    "printf '\\nkernel='; uname -sr 2>/dev/null || true\n"
    "printf '\\nuptime='; uptime -p 2>/dev/null || uptime 2>/dev/null || true\n"
    "printf '\\npwd='; pwd 2>/dev/null || true\n"
    "printf '\\ndisk_root='; df -h / 2>/dev/null | awk 'NR==2 {print $2 \" total, \" $4 \" free, \" $5 \" used\"}' "
    "|| true\n"
    "printf '\\nmemory='; if command -v free >/dev/null 2>&1; then free -h | awk '/^Mem:/ {print $2 \" total, \" $7 "
    "\" available\"}'; else printf 'unavailable'; fi\n"
    "printf '\\ndocker='; if command -v docker >/dev/null 2>&1; then docker --version 2>/dev/null | head -n 1; else "
    "printf 'not found'; fi\n"
    " printf '\\nsystemd='; if command -v systemctl >/dev/null 2>&1; then systemctl --version 2>/dev/null | head -n "
    "1; else printf 'not found'; fi";

const std::string_view kLocalStatusProbeScript =
    "printf 'hostname=%s\\nos=%s\\nkernel=%s\\nuser=%s\\ncwd=%s' \"$(hostname)\" "
    "\"$(. /etc/os-release 2>/dev/null; printf %s \"${PRETTY_NAME:-$(uname -s)}\")\" \"$(uname -r)\" \"$(id -un)\" "
    "\"$(pwd)\"";

namespace {

MachineStatusOutcome same(std::string status, std::string proof) {
    return {status, status, std::move(proof)};
}

MachineStatusOutcome probe_over_ssh(const std::string& host) {
    auto target = validate_ssh_target(host);
    std::string lead = "ssh_target=" + (target ? *target : host) +
                       "\nmode=read-only ssh probe\nsudo=false\npassword_used=false\n";
    if (!target) return same("invalid target", lead + "error=" + target.error());
    auto ran = run_ssh_command(*target, "sh -lc " + quote_posix_shell_argument(kRemoteStatusProbeScript));
    if (!ran) return same("ssh unavailable", lead + "error=" + ran.error());
    if (ran->success) return {"online", "ssh reachable", lead + ran->standard_output};
    return same(classify_ssh_failure(ran->standard_error), lead + "exit=" + describe_exit_status(*ran) +
                                                               "\nstdout=" + ran->standard_output +
                                                               "\nstderr=" + ran->standard_error);
}

MachineStatusOutcome probe_this_computer() {
    const std::string lead = "mode=local read-only\nsudo=false\npassword_used=false\n";
    auto ran = run_local_shell_command(std::nullopt, kLocalStatusProbeScript);
    if (!ran) return same("local probe failed", lead + "error=" + ran.error());
    if (!ran->success)
        return same("local probe failed", lead + "stdout=" + ran->standard_output + "\nstderr=" + ran->standard_error);
    return {"local", "local reachable", lead + ran->standard_output};
}

}  // namespace

MachineStatusOutcome probe_machine_status(const MachineRecord& machine) {
    if (machine.ssh_host) {
        const std::string host(trim_unicode_whitespace(*machine.ssh_host));
        if (!host.empty()) return probe_over_ssh(host);
    }
    if (lower_ascii(machine.status) == "local" || unicode_lowercase(machine.os).find("windows") != std::string::npos)
        return probe_this_computer();
    return same("needs host", "No SSH target configured. ORVEL did not contact a remote host.");
}

Status record_machine_status(WorkspaceDatabase& db, const MachineRecord& machine, const MachineStatusOutcome& outcome,
                             const std::string& now) {
    auto transaction = TRY(db::Transaction::immediate(db));
    // A save may have run while the probe did: the status is that of the machine
    // as it was checked, so it goes only onto that machine, never over a new host.
    TRY(db.run("UPDATE machines SET status = ?1, updated_at = ?2 WHERE id = ?3 AND ssh_host IS ?4 AND os = ?5 AND "
               "status = ?6 AND updated_at = ?7",
               outcome.status, now, machine.id, machine.ssh_host, machine.os, machine.status, machine.updated_at));
    // What the check met is recorded whatever became of the machine since.
    TRY(insert_receipt(db, Receipt{new_prefixed_id("receipt"), now, "Machine Status Check", machine.name,
                                   outcome.result, outcome.proof}));
    return transaction.commit();
}

}  // namespace orvel
