#pragma once
// The front half of turn fact capture: whether a user turn can carry a fact at
// all, and the one candidate fact a fixed list of lexical rules extracts from
// it. Pure and local; the writes belong to the node store.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "memory/node/memory_capture_records.h"

namespace orvel {

// Mode and rule headers and the chat instruction lines, not the user's words.
bool is_instruction_wrapper_turn(std::string_view text);
// Curly apostrophes straightened, outer quotes and white space trimmed, runs of
// white space as one space.
std::string normalize_turn_text(std::string_view text);
bool is_name_stop_word(std::string_view word);
// One or two words of the user's own spelling, or empty when it is no name.
std::string clean_preferred_name(std::string_view name);
// At most three words.
std::string clean_contact_name(std::string_view name);
std::string normalize_family_relation(std::string_view relation);

std::optional<ProfileFactCandidate> extract_profile_fact_candidate(std::string_view text);

// Steps of a capture before anything is read or written: a skipped or blocked
// outcome that the store records as it stands, or the candidate to classify.
using TurnCaptureScreening = std::variant<ProfileFactCaptureOutcome, ProfileFactCandidate>;
TurnCaptureScreening screen_turn_for_profile_fact(std::string_view text);

}  // namespace orvel
