/*
 * Gathers how ready each runtime is on this computer and on the requested SSH machines, and turns
 * the local readings into the choices for a native turn. One path starts a task per machine,
 * surveys this computer meanwhile and returns the joined list. The class takes the same entries
 * one at a time from whichever thread has them, files each in a fixed slot under its mutex and
 * answers when the count of open slots reaches zero. Machine failures become entries with a
 * reason, so they don't stop a survey.
 */
#include "pellion/sessions/pellion_runtime_survey.h"

#include <exception>
#include <future>
#include <system_error>

#include "core/single_flight.h"
#include "pellion/pellion_discovery.h"
#include "pellion/pellion_remote_hosts.h"
#include "pellion/pellion_runtime_text.h"
#include "pellion/pellion_status_cache.h"
#include "platform/platform_words.h"

namespace orvel {

namespace {

// This order is also the order of the local connections and of the options after the provider
// option.
constexpr PellionRuntimeKind survey_kinds[] = {PellionRuntimeKind::claude_code, PellionRuntimeKind::codex,
                                               PellionRuntimeKind::grok_cli, PellionRuntimeKind::hermes};

// Surveys asked for together (a screen asks for this computer and for each machine
// apart) share one Hermes probe; a survey that starts after it ended probes afresh.
PellionRuntimeReadiness shared_hermes_probe() {
    // One instance for the whole process, and the fixed key makes overlapping callers join the
    // same run whichever runtime they pass.
    static SingleFlight<PellionRuntimeReadiness> probes;
    return probes.run("hermes", [] { return probe_pellion_runtime_readiness(PellionRuntimeKind::hermes); });
}

// Hermes is probed afresh every time; the others come from the host's cache.
PellionRuntimeReadiness survey_readiness(PellionRuntime& runtime, PellionRuntimeKind kind) {
    if (kind == PellionRuntimeKind::hermes) return shared_hermes_probe();
    return get_pellion_runtime_status_cached(runtime, kind);
}

// The views point at string literals, so a row can be copied and kept freely.
struct SurveyOptionRow {
    std::string_view fix;
    std::string_view verify;
};

// A kind outside the four cases gets empty commands.
SurveyOptionRow survey_option_row(PellionRuntimeKind kind) {
    switch (kind) {
        case PellionRuntimeKind::claude_code: return {"claude auth login", "claude auth status"};
        case PellionRuntimeKind::codex: return {"codex login --device-auth", "codex login status"};
        case PellionRuntimeKind::grok_cli: return {"grok login --oauth", "grok models"};
        case PellionRuntimeKind::hermes: return {"hermes setup", "hermes auth list"};
    }
    return {};
}

// Rethrowing is the way to get at the type behind an exception_ptr. The text is copied into the
// returned string before the exception can go away.
std::string thrown_reason(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// A probe that throws (no thread or pipe to be had) says so as the machine's own
// unreachable entry, like a check that failed, and never takes the others down.
PellionRuntimeHost probe_machine_or_say_why(const RuntimeHostRequest& machine, bool force,
                                            const PellionMachineProbe& probe) {
    try {
        return probe(machine, force);
    } catch (...) {
        // The entry carries the machine's own id and label, so a caller can match it to its
        // request just like a successful one.
        PellionRuntimeHost report;
        report.id = machine.id;
        report.label = machine.label;
        report.ssh_host = machine.ssh_host;
        // The whole sentence goes through redaction, because the thrown reason is free text that
        // ends up on screen.
        report.detail = redact_pellion_runtime_text(
            "ORVEL OS could not check " + machine.ssh_host + ": " + thrown_reason(std::current_exception()), 280);
        return report;
    }
}

// Strips the marker as often as it is repeated:
// "native_runtime_user_error:native_runtime_user_error:Sign in" becomes "Sign in". Text without it
// comes back unchanged.
std::string survey_without_user_error_prefix(std::string text) {
    constexpr std::string_view prefix = "native_runtime_user_error:";
    while (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
    return text;
}

}  // namespace

PellionRuntimeHost survey_this_computer(PellionRuntime& runtime) {
    PellionRuntimeHost local;
    local.id = "local";
    local.label = "This computer";
    local.local = true;
    // Holds even when no runtime is installed here; what is missing shows in the connections
    // instead.
    local.reachable = true;
    local.detail = platform::on_this_platform("Runtimes installed on the PC running ORVEL OS.");
    for (auto kind : survey_kinds) {
        auto readiness = survey_readiness(runtime, kind);
        local.connections.push_back(describe_pellion_runtime_connection(kind, readiness.installed, readiness.signed_in,
                                                                        readiness.message, std::nullopt));
    }
    return local;
}

PellionRuntimeHost survey_pellion_machine(const RuntimeHostRequest& machine, bool force) {
    return check_pellion_remote_host(machine.id, machine.label, machine.ssh_host, force);
}

std::vector<PellionRuntimeHost> survey_pellion_runtime_hosts(PellionRuntime& runtime,
                                                             const std::vector<RuntimeHostRequest>& machines,
                                                             bool force) {
    // The machines are started before the local survey so that their waits overlap with it. If the
    // local survey throws, destroying these futures still waits for the tasks already running on
    // threads.
    std::vector<std::future<PellionRuntimeHost>> remote;
    for (const auto& machine : machines) {
        // Captured by value, so each task works on its own copy of the request.
        auto probe = [machine, force] { return probe_machine_or_say_why(machine, force, survey_pellion_machine); };
        try {
            remote.push_back(std::async(std::launch::async, probe));
        } catch (const std::system_error&) {
            // No thread to be had: the machine is asked when its entry is read.
            remote.push_back(std::async(std::launch::deferred, probe));
        }
    }
    std::vector<PellionRuntimeHost> hosts{survey_this_computer(runtime)};
    // Reading in request order fixes the order of the result, whichever machine ends first. A
    // deferred probe runs here on the calling thread, one after another. Probe exceptions were
    // already turned into entries, so get() doesn't rethrow them.
    for (auto& each : remote) hosts.push_back(each.get());
    return hosts;
}

// Slot 0 is this computer and machine i has slot i + 1, so two machines give three slots and left_
// starts at 3. Both sizes read machines_, not the moved-from parameter, which relies on machines_
// being declared before hosts_ and left_. With no machines, this computer's entry alone completes
// the survey.
PellionRuntimeHostSurvey::PellionRuntimeHostSurvey(std::vector<RuntimeHostRequest> machines, bool force,
                                                   Answer answer, MachineAnswered machine_answered)
    : machines_(std::move(machines)),
      force_(force),
      answer_(std::move(answer)),
      machine_answered_(std::move(machine_answered)),
      hosts_(machines_.size() + 1),
      left_(machines_.size() + 1) {}

void PellionRuntimeHostSurvey::survey_this_computer(PellionRuntime& runtime) {
    try {
        // The qualifier is needed because the member of the same name hides the free function.
        auto host = orvel::survey_this_computer(runtime);
        if (machine_answered_) machine_answered_(host);
        arrived(0, std::move(host));
    } catch (...) {
        {
            // This computer's slot is not counted down on failure, so machines arriving later
            // can't bring left_ to zero and answer a second time. The lock ends before answer_
            // runs, so the callback isn't called with the mutex held.
            std::lock_guard lock(mutex_);
            if (failed_) return;
            failed_ = true;
        }
        answer_(fail(thrown_reason(std::current_exception())));
    }
}

// Each index must be delivered once, either here or by a survey_machine_without_waiting that
// returned true, since every delivery lowers left_. An index out of range throws from at() before
// the probe starts and isn't turned into an entry.
void PellionRuntimeHostSurvey::survey_machine(std::size_t index, const PellionMachineProbe& probe) {
    auto host = probe_machine_or_say_why(machines_.at(index), force_, probe);
    if (machine_answered_) machine_answered_(host);
    arrived(index + 1, std::move(host));
}

bool PellionRuntimeHostSurvey::survey_machine_without_waiting(std::size_t index) {
    // A forced survey wants a fresh check, so a stored answer won't do. Returning false leaves the
    // slot open, and the caller still has to run survey_machine for this index.
    if (force_) return false;
    const auto& machine = machines_.at(index);
    auto host = pellion_remote_host_without_waiting(machine.id, machine.label, machine.ssh_host);
    if (!host) return false;
    if (machine_answered_) machine_answered_(*host);
    arrived(index + 1, std::move(*host));
    return true;
}

void PellionRuntimeHostSurvey::arrived(std::size_t at, PellionRuntimeHost host) {
    {
        std::lock_guard lock(mutex_);
        hosts_[at] = std::move(host);
        // With two machines left_ goes 3, 2, 1, 0, and only the arrival that reaches 0 goes on to
        // answer.
        if (--left_ != 0 || failed_) return;
    }
    // Runs without the lock: the other slots have been filled by now, so nothing else is still
    // writing hosts_. The list is moved out, which makes the object good for one survey.
    answer_(std::move(hosts_));
}

std::vector<PellionRuntimeOption> discover_pellion_native_runtime_options(PellionRuntime& runtime,
                                                                          PellionRuntimeOption provider_option) {
    std::vector<PellionRuntimeOption> options{std::move(provider_option)};
    for (auto kind : survey_kinds) {
        auto readiness = survey_readiness(runtime, kind);
        PellionRuntimeOption option;
        option.id = pellion_runtime_kind_id(kind);
        option.label = pellion_runtime_kind_label(kind);
        option.installed = readiness.installed;
        option.signed_in = readiness.signed_in;
        // Set whatever the readiness; whether a turn can start now is told by ready and state.
        option.execution_available = true;
        option.ready = readiness.installed && readiness.signed_in;
        // Installed but signed out gives "sign-in-required". Not installed gives "not-installed",
        // even if the reading says signed in.
        option.state = option.ready ? "ready" : readiness.installed ? "sign-in-required" : "not-installed";
        // The sentence a native turn refuses with, so the option tells how to sign in or install.
        option.detail = option.ready ? "Pellion can run on " + option.label + " with the same identity and memory."
                                     : survey_without_user_error_prefix(describe_pellion_runtime_readiness_error(
                                           kind, readiness.installed, readiness.signed_in, readiness.answered));
        const auto row = survey_option_row(kind);
        option.fix_command = row.fix;
        option.verify_command = row.verify;
        if (kind == PellionRuntimeKind::claude_code) {
            option.model_id = "claude-fable-5";
            option.model_label = "Fable 5";
        } else if (kind == PellionRuntimeKind::codex) {
            option.model_id = "gpt-5.6-sol";
            // Grok CLI gets its model only when ready, unlike the two above, and Hermes gets none
            // here.
            option.model_label = "GPT-5.6 Sol";
        } else if (kind == PellionRuntimeKind::grok_cli && option.ready) {
            option.model_id = "grok-4.6";
            option.model_label = "Grok 4.6";
            // What the readiness probe just read from "grok models".
            option.available_model_ids = cached_grok_model_ids();
            // An empty cached list would leave nothing to pick, so the default model and one more
            // stand in.
            if (option.available_model_ids.empty()) option.available_model_ids = {"grok-4.6", "grok-4.5"};
        }
        options.push_back(std::move(option));
    }
    return options;
}

}  // namespace orvel
