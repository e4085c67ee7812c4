/*
 * Checks the text rules that turn one user message into at most one profile fact, without a
 * session or store. Extraction returns an optional candidate with key, value and reason. Screening
 * returns either such a candidate or a finished outcome that says why the turn was skipped or
 * blocked. The last test pins the small normalisers for turn text, names and family relations on
 * their own, so a failing table row can be traced to the rule or to its clean-up.
 */
#include "memory/node/turn_fact_capture.h"

#include <gtest/gtest.h>

#include "memory/node/memory_detection_patterns.h"

namespace orvel {
namespace {

// One row of the extraction table. When the key is empty, the value and reason are not looked at.
struct TurnCase {
    std::string_view text;
    std::string_view key;  // empty: no candidate
    std::string_view value;
    std::string_view reason;
};

// Many rows come in pairs that mark the edge of a rule. "No, it's Sam" gives nothing while "No,
// it's Sam Lee" is a correction, and "Be concise" is a preference while "be concise please" is
// not. Loosening a pattern tends to break the empty half of such a pair.
TEST(TurnFactCapture, ExtractionTable) {
    // Values are cut to the fact but keep the user's spelling: the email loses its final full stop
    // and keeps its capitals, and Ann Marie Lee Smith stops after three words. Preference rows
    // differ, as some store a fixed sentence and others the whole turn. A friend's name also
    // becomes part of the key, so Bo Li is stored under contact_friend_bo_li.
    const TurnCase cases[] = {
        {"Hey quarn, call me Sam.", "preferred_name", "Sam", "explicit_preferred_name"},
        {"my name is Ada", "preferred_name", "Ada", "explicit_preferred_name"},
        {"MY NAME IS Ada Lovelace", "preferred_name", "Ada Lovelace", "explicit_preferred_name"},
        {"No, it's Sam", "", "", ""},
        {"No, it's Sam Lee", "preferred_name", "Sam Lee", "explicit_identity_correction"},
        {"My name is Sam, not Samuel.", "preferred_name", "Sam", "explicit_identity_correction"},
        {"Correction: my name is Kim", "preferred_name", "Kim", "explicit_identity_correction"},
        {"I'm just checking", "", "", ""},
        {"I'm a developer", "", "", ""},
        {"I'm Sam testing", "preferred_name", "Sam", "explicit_preferred_name"},
        {"I\u2019m Sam", "preferred_name", "Sam", "explicit_preferred_name"},
        {"I'm Sam and I need help", "", "", ""},
        {"\"my name is Sam\"", "", "", ""},
        {"\u201Cmy name is Sam\u201D", "", "", ""},
        {"My mom's name is Ann Marie Lee Smith.", "family_mother_name", "Ann Marie Lee", "family_relationship_fact"},
        {"my dad's name is Bob", "family_father_name", "Bob", "family_relationship_fact"},
        {"my wife's name is Eve", "family_wife_name", "Eve", "family_relationship_fact"},
        {"My email is Ada.L@Example.COM.", "contact_self_email", "Ada.L@Example.COM", "contact_email_fact"},
        {"my friend's name is Bo Li", "contact_friend_bo_li", "Bo Li", "friend_identity_fact"},
        {"Be concise", "communication_style", "Prefers concise answers.", "communication_preference"},
        {"be concise please", "", "", ""},
        {"please keep answers concise", "communication_style", "Prefers concise answers.", "communication_preference"},
        {"put every agent prompt in a code block", "workflow_preference",
         "Prefers agent prompts in separate code blocks.", "agent_prompt_format_preference"},
        {"I like the neon green theme", "design_preference", "I like the neon green theme", "design_preference"},
        {"I prefer a handoff note per build", "workflow_preference", "I prefer a handoff note per build",
         "workflow_preference"},
        {"my api key is abc", "", "", ""},
        {"what is the weather", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        const auto candidate = extract_profile_fact_candidate(c.text);
        if (c.key.empty()) {
            // The message reads the key only if a candidate exists, since it is put together
            // exactly when the check fails or the optional is empty.
            EXPECT_FALSE(candidate) << c.text << " gave " << (candidate ? candidate->key : "");
            continue;
        }
        ASSERT_TRUE(candidate) << c.text;
        EXPECT_EQ(candidate->key, c.key) << c.text;
        EXPECT_EQ(candidate->value, c.value) << c.text;
        EXPECT_EQ(candidate->reason, c.reason) << c.text;
        EXPECT_EQ(candidate->provenance, "user_stated");
        // Holds for composed keys too, so the category of contact_friend_bo_li is that whole key
        // and not a broader group.
        EXPECT_EQ(candidate->category, candidate->key);
    }
}

// A person can have several goals, so the key carries a digest of the value, where preferred_name
// is one fixed key that a new name would share.
TEST(TurnFactCapture, GoalsKeyedByTheirValue) {
    const auto goal = extract_profile_fact_candidate("My goal is to ship the beta");
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->value, "to ship the beta");
    // The key is goal_ plus the first 10 hex digits of the SHA-256 of the cleaned value. The
    // digest covers "to ship the beta", not the full sentence, so a change to the trimming would
    // also change the keys.
    EXPECT_EQ(goal->key, "goal_" + sha256_hex_of_text("to ship the beta").substr(0, 10));
    EXPECT_EQ(goal->reason, "goal_fact");
    // Stating the goal again must give the same key, or a repeat could not be recognised as the
    // same fact.
    EXPECT_EQ(extract_profile_fact_candidate("My goal is to ship the beta")->key, goal->key);
    const auto task = extract_profile_fact_candidate("my task is reviewing the docs.");
    ASSERT_TRUE(task);
    // Only the five-character prefix is compared, as the rest depends on the digest.
    EXPECT_EQ(task->key.substr(0, 5), "task_");
    const auto issue = extract_profile_fact_candidate("I need to fix the login page");
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->value, "fix the login page");
    EXPECT_EQ(issue->reason, "goal_fact");
    // One candidate per turn: the family rule comes before goals.
    EXPECT_EQ(extract_profile_fact_candidate("My mom's name is Ann. My goal is to ship the beta")->key,
              "family_mother_name");
}

// Separates skipped, for turns with nothing to keep, from blocked, for content that must not be
// stored, such as a password or a diagnosis.
TEST(TurnFactCapture, ScreeningOutcomes) {
    struct Case {
        std::string_view text;
        CaptureOutcomeStatus status;
        std::string_view reason;
    };
    // The first two rows contain "my name is Sam", which would be a fact by itself. They are
    // skipped because the surrounding prompt text marks them as not being the user's own words.
    const Case cases[] = {
        {"  Active selected agent: quarn\nmy name is Sam", CaptureOutcomeStatus::skipped, "not_memory_worthy"},
        {"my name is Sam\nRespond for a typed chat conversation inside Ombrel.", CaptureOutcomeStatus::skipped,
         "not_memory_worthy"},
        {"my password is hunter2", CaptureOutcomeStatus::blocked, "secret_or_credential"},
        {"I was diagnosed with asthma", CaptureOutcomeStatus::blocked, "sensitive_profile_category"},
        {"hello there", CaptureOutcomeStatus::skipped, "not_memory_worthy"},
    };
    for (const auto& c : cases) {
        const auto screened = screen_turn_for_profile_fact(c.text);
        // Must hold before std::get, which throws when the variant contains the other type.
        ASSERT_TRUE(std::holds_alternative<ProfileFactCaptureOutcome>(screened)) << c.text;
        const auto& outcome = std::get<ProfileFactCaptureOutcome>(screened);
        EXPECT_EQ(outcome.status, c.status) << c.text;
        EXPECT_EQ(outcome.reason, c.reason) << c.text;
        // A turn that was turned away has no stored record, so neither a memory id nor a key may
        // be set.
        EXPECT_FALSE(outcome.memory_id || outcome.key);
    }
    // The wrapper line counts only after a line break.
    const auto first_line = screen_turn_for_profile_fact("Respond for a typed chat conversation inside Ombrel. call me Sam");
    EXPECT_TRUE(std::holds_alternative<ProfileFactCaptureOutcome>(first_line));
    // With no wrapper text around it the same kind of sentence passes through as a candidate,
    // ready to be stored.
    const auto named = screen_turn_for_profile_fact("call me Sam");
    ASSERT_TRUE(std::holds_alternative<ProfileFactCandidate>(named));
    EXPECT_EQ(std::get<ProfileFactCandidate>(named).value, "Sam");
}

TEST(TurnFactCapture, Normalisers) {
    // Three steps show in one input: the outer blanks and quotes go, the curly apostrophe becomes
    // a plain one, and the run of spaces shrinks to one.
    EXPECT_EQ(normalize_turn_text("  \"it\u2019s   here\"  "), "it's here");
    // A preferred name keeps at most two words, whereas a contact name below keeps three.
    EXPECT_EQ(clean_preferred_name("Sam Lee Jones"), "Sam Lee");
    // The name ends at the first stop word, so "Sam back" leaves Sam, and "the boss" leaves
    // nothing because it starts with one.
    EXPECT_EQ(clean_preferred_name("Sam back"), "Sam");
    EXPECT_EQ(clean_preferred_name("the boss"), "");
    EXPECT_EQ(clean_preferred_name("Unknown"), "");
    // Only the closing punctuation is removed. The full stop inside "Dr. Who" stays.
    EXPECT_EQ(clean_preferred_name("Dr. Who!"), "Dr. Who");
    EXPECT_EQ(clean_contact_name("Ann Marie Lee Smith."), "Ann Marie Lee");
    // Trims, lowercases and maps the informal word to the one used in keys. A word that is already
    // in that form comes back unchanged.
    EXPECT_EQ(normalize_family_relation(" Grandma "), "grandmother");
    EXPECT_EQ(normalize_family_relation("wife"), "wife");
    EXPECT_TRUE(is_name_stop_word("TESTING"));
    EXPECT_FALSE(is_name_stop_word("Sam"));
}

}  // namespace
}  // namespace orvel
