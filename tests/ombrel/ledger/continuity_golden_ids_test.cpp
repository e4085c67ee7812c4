// The fixed ids of the continuity ledger against Python's hashlib: what our
// helpers derive (or, for receipt ids built inside the append and the resets,
// the values their own tests assert) must be the prefix plus the leading hex
// digits of SHA-256 over the material.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/canonical_json.h"
#include "core/continuity_envelope.h"
#include "core/sha256.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_folder.h"
#include "ombrel/ledger/continuity_gaps.h"

namespace orvel {
namespace {

TEST(ContinuityGoldenIds, PythonHashlibRecomputesEveryVector) {
    std::vector<ContinuityEventEnvelope> page(1);
    page[0].stream_id = "stream.alpha";
    page[0].stream_sequence = 3;
    page[0].event_id = "evt.three";
    const auto opaque =
        advance_continuity_cursor({"stream.alpha", 2, std::nullopt, std::nullopt, "cursor_start_0000"}, page).opaque;
    const auto request_hash = sha256_hex(canonical_json_text(nlohmann::json::object()).value());
    struct Vector {
        std::string prefix, material, result;
    };
    const Vector vectors[] = {
        {"cursor_", "stream.alpha:3:evt.three", opaque},
        {"conflict.event-id.", "evt.one", make_continuity_conflict_id("event-id", "evt.one")},
        {"conflict.source-sequence.", "device.phone.one:stream.alpha:5",
         make_continuity_conflict_id("source-sequence", "device.phone.one:stream.alpha:5")},
        {"conflict.sequence.", "stream.alpha:7:evt.zero", make_continuity_conflict_id("sequence", "stream.alpha:7:evt.zero")},
        {"conflict.gap.", "device.phone.one:stream.alpha:7:8",
         make_continuity_conflict_id("gap", "device.phone.one:stream.alpha:7:8")},
        {"", "{}", request_hash},
        {"receipt.continuity.", "device.phone.one:key-1:" + request_hash, "receipt.continuity.62796a2970b9372a66d47177"},
        {"receipt.continuity.reset.", "account.42:stream.alpha:2026-01-02T03:04:05Z",
         "receipt.continuity.reset.2205579f566f7c79a240c4bc"},
        {"receipt.continuity.auto-reset.", "account.42:device.phone.one:stream.alpha:7:11:2026-01-02T03:04:05Z",
         "receipt.continuity.auto-reset.9fef4510d160893a4a2bb077"},
    };
    // The values the append, cursor and reset tests assert.
    EXPECT_EQ(opaque, "cursor_a75628d0b8669e6c");
    EXPECT_EQ(vectors[1].result, "conflict.event-id.86f24e0ee8d7c60fdccc1627");
    EXPECT_EQ(vectors[4].result, "conflict.gap.f2f934adbd3b75cfa23f4aca");
    EXPECT_EQ(request_hash, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

    testing::TempFolder folder;
    const auto table_path = (folder.path() / "vectors.tsv").string();
    const auto script_path = (folder.path() / "check.py").string();
    {
        std::ofstream table(table_path, std::ios::binary);
        for (const auto& v : vectors) table << v.prefix << '\t' << v.material << '\t' << v.result << '\n';
    }
    // A whole digest for the request hash, 16 digits for the cursor, 24 for the others.
    std::ofstream(script_path) << R"(import hashlib, sys
bad = 0
for line in open(sys.argv[1], encoding='utf-8').read().splitlines():
    prefix, material, result = line.split('\t')
    digest = hashlib.sha256(material.encode('utf-8')).hexdigest()
    digits = 64 if prefix == '' else 16 if prefix == 'cursor_' else 24
    if result != prefix + digest[:digits]:
        print('mismatch:', prefix, material, result, prefix + digest[:digits])
        bad = 1
sys.exit(bad)
)";
    EXPECT_EQ(testing::run_program({"python3", script_path, table_path}), 0);
}

}  // namespace
}  // namespace orvel
