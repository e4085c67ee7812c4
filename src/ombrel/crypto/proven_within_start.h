#pragma once
// A start opens each sealed value once. While the start's steps run on its
// thread, a store whose every value one step proved is taken as proven by the
// later steps of the same start on the same file and under the same key: in
// between, the file was written only by those steps, with values they sealed
// themselves (one process holds a workspace at a time). Any other opening, on
// another thread or after the start, proves the store again.
//
//   StartProofScope start;                  // the setup hook, for its steps
//   if (auto count = proven_within_start(connection, "quarn", key, true)) return ...;
//   ... prove ...;
//   record_proven_within_start(connection, "quarn", key, true, count);
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/database.h"

namespace orvel {

class StartProofScope {
public:
    StartProofScope();
    ~StartProofScope();
    StartProofScope(const StartProofScope&) = delete;
    StartProofScope& operator=(const StartProofScope&) = delete;

private:
    bool outer_;
};

// The count of values the start's proof of `store` found, when this thread's
// start proved it already on the connection's file under `key_id`, opening every
// value when `opened` is asked for.
std::optional<std::int64_t> proven_within_start(db::Connection& connection, std::string_view store,
                                                std::string_view key_id, bool opened);
// Outside a start, nothing is kept.
void record_proven_within_start(db::Connection& connection, std::string_view store, std::string_view key_id,
                                bool opened, std::int64_t count);

// True on a start's thread, outside a transaction: what a proof keeps for the
// start's later steps then stands.
bool keeps_for_start(db::Connection& connection);

// Every sealed value the proofs of this process opened, as the benchmarks count them.
std::uint64_t sealed_values_opened_for_testing();
void count_sealed_value_opened();

}  // namespace orvel
