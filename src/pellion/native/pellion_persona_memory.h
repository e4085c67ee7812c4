#pragma once
// The persona context read from the signed-in account's memory store: the persona
// document it holds; the profile and node sections keep their fixed texts until the
// memory node composes them.
#include <memory>

#include "pellion/native/pellion_persona_prompt.h"

namespace orvel {

struct MemoryCommandState;

inline constexpr std::string_view pellion_persona_memory_id = "agent_doc:pellion";

// Called while the caller holds the memory command state (the prompt is built under it).
PellionPersonaSources pellion_memory_persona_sources(std::shared_ptr<MemoryCommandState> memory);

}  // namespace orvel
