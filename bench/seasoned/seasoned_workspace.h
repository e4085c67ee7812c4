#pragma once
// A workspace as a user has it after some months, made through the core's own
// writers (the commands the page calls, and where a thing arrives another way,
// the function that takes it in: a Quarn turn's loop, the scheduler's run
// outcomes, a coding runtime's output, a paired phone's signed pushes), so every
// table, ledger, continuity event, receipt and sealed field is as real use leaves it.
//
// Run it inside the Secret Service the app will open the workspace with: the
// workspace keeps its keys and the account session there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "fixtures/fake_account_service.h"

namespace orvel::seasoned {

// The saved machines' SSH ports on loopback, one each from here (below the
// ephemeral range): nothing listens there, so a check is refused at once, unless
// a benchmark holds them with listeners that take the connection and never speak.
inline constexpr std::uint16_t kSilentMachinePortBase = 29100;

struct SeasonedAmounts {
    int quarn_conversations = 300;
    int quarn_turns = 3700;            // all conversations together, the two long ones included
    int quarn_long_messages = 300;     // the messages of one conversation
    int quarn_longest_messages = 1000; // and of another
    int memory_facts = 10000;          // one title in ten holds the word "garage"
    int overwatch_events = 20000;
    int overwatch_long_work = 5000;    // of them, one long work's (a job watched for months)
    int schedules = 100;
    int schedule_runs = 1000;
    int agents = 30;
    int machines = 20;
    int documents = 200;
    int plans = 60;
    int vault_entries = 200;
    int vault_provider_keys = 30;      // of the entries, those that name their provider
    int receipts = 5000;               // at least, in the receipts table
    int coding_sessions = 50;
    int coding_turns_per_session = 10; // each turn leaves about thirty transcript rows
    int coding_long_turns = 200;       // one session's finished turns
    int phone_messages = 1900;
    int phone_long_messages = 1000;    // one phone conversation's messages
    int phone_pull_pages = 150;        // the phone's pulls of the desktop's answers, at most
    int ledger_events = 100000;        // the phone-sync ledger, at least, at the end
    bool synced = false;               // one continuity sync at the end

    // Every amount times `factor` (at least one of each kind that has any).
    SeasonedAmounts scaled(double factor) const;
    // Signed in and set up the same, nothing stored.
    static SeasonedAmounts empty();
};

struct SeasonedReport {
    std::vector<std::pair<std::string, std::int64_t>> counts;  // what was made, in order
    std::map<std::string, std::string> ids;                    // what a benchmark looks up
    std::vector<std::pair<std::string, double>> seconds;       // how long each part took
};

// The account service the workspace was signed in at, on loopback, again: the
// same account, and the sessions it issued while the workspace was made live
// again (its tokens are counted, so the same ones come back). The relay's
// doorbell answers from it too. Point ORVEL_ACCOUNT_SERVICE_URL and
// ORVEL_CONTINUITY_RELAY_URL at its base_url() before the workspace opens.
std::unique_ptr<testing::FakeAccountService> seasoned_account_service();

// Makes the workspace in `folder` (made when missing; it must hold no workspace
// yet). `progress` gets a line per part as it finishes.
Result<SeasonedReport> make_seasoned_workspace(const std::filesystem::path& folder, const SeasonedAmounts& amounts,
                                               const std::function<void(std::string_view)>& progress = {});

}  // namespace orvel::seasoned
