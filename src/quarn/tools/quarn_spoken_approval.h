#pragma once
// What the voice prompt reads aloud of a staged call, and whether that is the
// call's whole effect. A spoken "approve" decides only a call it covers; every
// other call waits for the on-screen gate, which shows all of it.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

inline constexpr std::size_t kQuarnSpokenPreviewLimit = 120;
inline constexpr std::string_view kQuarnSpokenApprovalRefused =
    "I read only part of this call aloud, so a spoken approval cannot cover it. It is still waiting on screen, "
    "where all of it is shown.";

struct QuarnSpokenPreview {
    // Letters, digits and spaces only: every sign of the call is said as a word
    // ("ls greater than notes dot md"), as no voice reads punctuation aloud.
    std::string text;
    bool covers_effect = false;  // the whole effect is in `text`
};

// From the stored approval preview: the path of a file write (its content is never
// read aloud), the method and address of a request (never its body), a command.
// The one decision of what a spoken approval covers, for every kind of call: only a
// shell command without shell syntax (operators, redirections, globs, quotes, escapes,
// expansions) or a request without body or header, each whole within 120 characters,
// with nothing in its preview beyond what is said or fixed.
QuarnSpokenPreview quarn_spoken_approval_preview(const nlohmann::json& preview);

// Refuses, with the sentence above, a spoken approval of a call it does not cover.
Status check_quarn_spoken_approval(const nlohmann::json& preview);

}  // namespace orvel
