#pragma once
// The one prompt text every Pellion turn carries: the persona document, the user's
// governed profile, the memory node's context for the turn, the background-job
// doctrine, the earlier conversation and the current instruction, each under its
// bracketed header. Never fails: a missing persona context gives fixed texts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

struct PellionPersonaContext {
    std::string persona_document;
    std::string user_profile;
    std::string node_context;
};

// What the memory side is asked for one turn.
struct PellionPersonaRequest {
    std::string conversation_key;
    std::string runtime_id;  // "native_pellion_" + runtime name
    std::optional<std::string> second_key;
    std::string instruction;
    bool capture = false;
    std::string created_at;  // RFC 3339 UTC with milliseconds
};

struct PellionPersonaSources {
    // The persona context of the signed-in account; an error gives the fallback texts.
    std::function<Result<PellionPersonaContext>(const PellionPersonaRequest&)> context;
    // The key of an explicit fact the instruction states ("preferred_name", ...), if any.
    std::function<std::optional<std::string>(std::string_view instruction)> explicit_fact_key;
};

struct PellionPersonaPromptInput {
    std::string conversation_key;
    std::string runtime_name;
    std::optional<std::string> second_key;
    std::string instruction;
    std::string earlier_transcript;
    bool capture_allowed = false;
    std::optional<std::string> extra_note;
};

std::string_view pellion_background_jobs_doctrine();
PellionPersonaContext pellion_persona_fallback_context();

// Whether an instruction stating an identity fact may be captured into memory.
bool pellion_persona_capture_decision(std::string_view instruction, bool capture_allowed,
                                      const PellionPersonaSources& sources);

std::string build_pellion_persona_prompt(const PellionPersonaPromptInput& input, const PellionPersonaSources& sources);

}  // namespace orvel
