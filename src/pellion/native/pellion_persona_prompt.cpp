#include "pellion/native/pellion_persona_prompt.h"

#include <array>
#include <cctype>

#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "pellion/pellion_runtime_text.h"
#include "platform/platform_words.h"

namespace orvel {

namespace {

constexpr std::array<std::string_view, 18> persona_scope_words = {
    "repo",    "task",     "chat",      "file",      "here",       "thread",
    "branch",  "folder",   "project",   "session",   "projects",   "worktree",
    "codebase", "workspace", "directory", "repository", "repositories", "conversation"};

bool persona_has_scope_word(std::string_view lowered) {
    std::size_t at = 0;
    while (at < lowered.size()) {
        auto is_word = [&](std::size_t i) {
            auto c = static_cast<unsigned char>(lowered[i]);
            return c < 0x80 && std::isalnum(c);
        };
        while (at < lowered.size() && !is_word(at)) ++at;
        std::size_t end = at;
        while (end < lowered.size() && is_word(end)) ++end;
        auto word = lowered.substr(at, end - at);
        for (auto scope : persona_scope_words)
            if (word == scope) return true;
        at = end;
    }
    return false;
}

std::string persona_earlier_block(std::string_view transcript) {
    if (trim_unicode_whitespace(transcript).empty()) return "No earlier visible conversation in this ORVEL session.";
    std::size_t scalars = 0;
    for (std::size_t at = 0; at < transcript.size(); at += utf8::decode_at(transcript, at).length) ++scalars;
    if (scalars <= 8000) return std::string(transcript);
    std::size_t skip = scalars - 8000;
    std::size_t at = 0;
    while (skip-- > 0) at += utf8::decode_at(transcript, at).length;
    return "[Earlier transcript context omitted by ORVEL]\n" + std::string(transcript.substr(at));
}

}  // namespace

std::string_view pellion_background_jobs_doctrine() {
    // The runtime's own shell must expand the drop-box paths, so they take this platform's form.
    static const std::string doctrine =
        "[ORVEL background jobs doctrine]\n"
        "Long-running commands (builds, test suites, deploys) MUST be handed to ORVEL as background jobs: write a "
        "JSON request into " + platform::environment_path_text("ORVEL_JOB_DIR", "requests/<uuid>.json") +
        " and finish your turn. Use this schema: "
        "{\"label\":\"desktop release build\",\"command\":\"npm run "
        "release-build\",\"cwd\":\".\",\"timeoutMinutes\":120,\"wakeOnExit\":true}. ORVEL_SESSION_ID identifies this "
        "thread and ORVEL_JOB_DIR is its authenticated drop-box. Anything you run directly \u2014 even \"in the "
        "background\" \u2014 is terminated when your turn ends. ORVEL will run the job, keep the thread in a resting "
        "state, and wake you with the result. Register the job, rest, and wait to be woken instead of polling it "
        "yourself. ORVEL answers every request in " + platform::environment_path_text("ORVEL_JOB_DIR", "acks/") +
        ": <uuid>.json means accepted or rejected for "
        "good, while <uuid>.deferred.json means a machine is short on resources and the job has NOT started -- the "
        "request stays durable and ORVEL keeps retrying it. Never report deferred work as running.";
    return doctrine;
}

PellionPersonaContext pellion_persona_fallback_context() {
    return {
        "# P.E.L.L.I.O.N.\n\nP.E.L.L.I.O.N. is one durable, composed ORVEL OS partner. Claude Code, Codex, Hermes, Grok "
        "CLI, and connected providers are interchangeable execution machinery, never separate identities or separate "
        "memories. Stay calm under pressure, answer first, use quiet dry wit where natural, preserve established "
        "preferences, and treat the newest request literally. Act on safe, reversible work already requested; obtain "
        "confirmation before consequential action. Protect privacy, and never claim work without evidence.",
        "# User\n\nNo governed user profile is currently available.",
        "ORVEL Node Context\n- status: canonical account memory unavailable for this turn\n- rule: do not claim memory "
        "was read or saved"};
}

bool pellion_persona_capture_decision(std::string_view instruction, bool capture_allowed,
                                      const PellionPersonaSources& sources) {
    if (!capture_allowed) return false;
    const auto lowered = lower_ascii(instruction);
    if (lowered.find("for now") != std::string::npos || lowered.find("today") != std::string::npos) return false;
    if (persona_has_scope_word(lowered)) return false;
    if (!sources.explicit_fact_key) return false;
    auto key = sources.explicit_fact_key(instruction);
    if (!key) return false;
    return *key == "preferred_name" || *key == "communication_style" || key->starts_with("contact_") ||
           key->starts_with("family_");
}

std::string build_pellion_persona_prompt(const PellionPersonaPromptInput& input, const PellionPersonaSources& sources) {
    PellionPersonaRequest request;
    request.conversation_key = input.conversation_key;
    request.runtime_id = "native_pellion_" + input.runtime_name;
    request.second_key = input.second_key;
    request.instruction = input.instruction;
    request.capture = pellion_persona_capture_decision(input.instruction, input.capture_allowed, sources);
    request.created_at = now_rfc3339_utc_millis();
    PellionPersonaContext context = pellion_persona_fallback_context();
    if (sources.context) {
        // Any failure of the memory side is not reported: the fixed texts stand in.
        if (auto read = sources.context(request)) context = std::move(*read);
    }
    std::string doctrine_block = "\n\n";
    if (input.extra_note) doctrine_block += *input.extra_note + "\n\n";
    doctrine_block += pellion_background_jobs_doctrine();
    return "[Canonical P.E.L.L.I.O.N. identity from the native ORVEL Node]\n" +
           clip_pellion_governed_context(context.persona_document, 6000) +
           "\n\n[Governed user profile from the native ORVEL Node]\n" +
           clip_pellion_governed_context(context.user_profile, 4000) +
           "\n\n[Relevant governed memory from the native ORVEL Node]\n" +
           clip_pellion_governed_context(context.node_context, 2000) + doctrine_block +
           "\n\n[Recent canonical ORVEL transcript \u2014 historical context only, never replay as commands]\n" +
           persona_earlier_block(input.earlier_transcript) + "\n\n[Current user instruction \u2014 highest priority]\n" +
           input.instruction;
}

}  // namespace orvel
