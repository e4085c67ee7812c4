#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "core/text.h"
#include "memory/memory_record_fixture.h"
#include "memory/memory_session_fixture.h"
#include "memory/node/memory_node_graph.h"
#include "memory/node/memory_record_search.h"
#include "memory/node/memory_text_redaction.h"
#include "memory/store/memory_record_store.h"
#include "memory/store/memory_record_view.h"

namespace orvel {
namespace {

using testing::CommandHarness;

constexpr int seeded_records = 400;

std::string seeded_id(int index) { return fmt::format("entity.{:05}", index); }

MemoryRecord seeded_record(int index) {
    auto record = testing::sample_memory_record();
    record.memory_id = seeded_id(index);
    record.title = fmt::format("Person {:05}", index);
    record.markdown = index % 3 == 0 ? "Knits a quilt." : "A person the user knows.";
    record.data = nlohmann::json{{"type", index % 4 == 0 ? "task" : "entity"}};
    record.tags = {index % 2 == 0 ? "even" : "odd"};
    record.links = {};
    record.event_id = "event." + record.memory_id;
    record.updated_at = fmt::format("2026-01-01T{:02}:{:02}:{:02}Z", index / 3600, index / 60 % 60, index % 60);
    record.hlc.wall_time = record.updated_at;
    record.content_hash = compute_memory_record_content_hash(record).value();
    return record;
}

// The rebuild waits between two batches until the test lets the next one run.
class RebuildSteps {
public:
    void install(MemoryCommandState& state) {
        state.search_rebuild.between_batches = [this](std::uint64_t done) {
            std::unique_lock lock(mutex_);
            waiting_at_ = done;
            changed_.notify_all();
            changed_.wait(lock, [&] { return is_released_ || done < allowed_; });
        };
    }
    // Waits until the rebuild stands between two batches; false once it ended instead.
    bool wait_paused(MemoryCommandState& state) {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return waiting_at_ != 0; })) return true;
            lock.unlock();
            if (!is_memory_search_rebuild_running_for_testing(state)) return false;
        }
    }
    void allow_one_more() {
        std::lock_guard lock(mutex_);
        allowed_ = waiting_at_ + 1;
        waiting_at_ = 0;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex_);
        is_released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t waiting_at_ = 0;
    std::uint64_t allowed_ = 1;
    bool is_released_ = false;
};

struct Reference {
    MemoryNodeGraphNode node;
    std::string memory_class;
    std::vector<std::string> texts;  // what the page may show of it, redacted and folded
};

class MemorySearchCommands : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.states.manage(memory_.state);
        // The store as an upgrade leaves it: every record indexed once, then queued again.
        std::filesystem::create_directories(store_path().parent_path());
        auto db = open_memory_database(store_path()).value();
        ASSERT_TRUE(db.execute("PRAGMA synchronous = OFF"));
        for (int i = 1; i <= seeded_records; ++i) {
            auto written = write_memory_record_to_store(db, std::nullopt, seeded_record(i));
            ASSERT_TRUE(written) << written.error();
            revisions_[seeded_id(i)] = 1;
        }
        ASSERT_TRUE(refresh_memory_record_search(db));
        ASSERT_TRUE(db.execute("INSERT OR IGNORE INTO memory_record_search_queue (memory_id) "
                               "SELECT memory_id FROM memory_records"));
    }

    std::filesystem::path store_path() const {
        return memory_.root() / "system" / "memory" / "accounts" / "account.42" / "orvel.db";
    }

    nlohmann::json resolved(std::string_view name, const nlohmann::json& arguments) {
        const auto reply = harness_.call(name, arguments.dump());
        EXPECT_FALSE(reply.is_error) << name << ": " << reply.json;
        return reply.is_error ? nlohmann::json() : nlohmann::json::parse(reply.json);
    }

    // Writes a record as the page does, keeping its revision.
    void save(const std::string& memory_id, const std::string& title, const std::string& classification = "standard",
              bool tombstone = false) {
        const auto stored = revisions_.find(memory_id);
        const bool is_new = stored == revisions_.end();
        auto mutation = testing::standard_memory_mutation(title, is_new ? std::nullopt : std::optional(memory_id),
                                                          is_new ? 0 : stored->second, classification);
        mutation["tombstone"] = tombstone;
        mutation["markdown"] = "Changed while the index caught up.";
        const auto written = resolved("write_memory_record", {{"mutation", mutation}});
        ASSERT_TRUE(written.is_object());
        ASSERT_TRUE(written["applied"].get<bool>()) << written.dump();
        revisions_.erase(memory_id);
        revisions_[written["record"]["memoryId"].get<std::string>()] = written["record"]["revision"].get<std::int64_t>();
    }

    // Every live record the page may show, read from the store itself.
    std::map<std::string, Reference> full_scan() {
        auto db = db::Connection::open(store_path()).value();
        std::map<std::string, Reference> out;
        auto fold = [](std::string_view text) {
            return unicode_lowercase(redact_memory_text(text, std::numeric_limits<std::size_t>::max()));
        };
        const auto records = list_memory_records(db, false).value();
        for (const auto& record : records) {
            if (is_memory_message_record(record)) continue;
            Reference reference{memory_graph_node_of(record, {}, {}), "", {}};
            reference.memory_class = std::string(classify_memory_node_type(reference.node.node_type));
            reference.texts = {fold(record.title), fold(record.markdown), fold(reference.node.node_type),
                               fold(reference.node.provenance)};
            for (const auto& tag : record.tags) reference.texts.push_back(fold(tag));
            out.emplace(record.memory_id, std::move(reference));
        }
        return out;
    }

    std::set<std::string> queued() {
        auto db = db::Connection::open(store_path()).value();
        const auto ids = db.query_all("SELECT memory_id FROM memory_record_search_queue",
                                      [](const db::Statement& row) { return row.column_text(0); })
                             .value();
        return {ids.begin(), ids.end()};
    }

    // Asks every needle as the page does and holds each answer against a full scan
    // of the live records: what it shows matches, is shown as it is now, in order,
    // and is all its counts count; what it leaves out it says it left out.
    void expect_answers_true(const std::string& when, bool expect_whole = false) {
        const auto scan = full_scan();
        for (const std::string needle : {"", "person", "PERSON 0001", "gardener", "quilt", "ledger-lark", "protected",
                                         "changed while", "even", "task"}) {
            const auto where = when + ", query \"" + needle + "\"";
            std::vector<std::string> want;  // every match, newest first
            for (const auto& [id, reference] : scan) {
                const auto folded = unicode_lowercase(needle);
                if (std::ranges::any_of(reference.texts,
                                        [&](const auto& text) { return text.find(folded) != std::string::npos; }))
                    want.push_back(id);
            }
            std::ranges::sort(want, [&](const std::string& a, const std::string& b) {
                const auto &x = scan.at(a).node, &y = scan.at(b).node;
                if (x.updated_at != y.updated_at) return x.updated_at > y.updated_at;
                if (x.label != y.label) return x.label < y.label;
                return a < b;
            });

            const auto page = resolved("query_memory_records",
                                       {{"request", {{"query", needle}, {"memoryClass", "all"}, {"limit", 500}}}});
            ASSERT_TRUE(page.is_object()) << where;
            const auto left_out_queue = queued();
            std::vector<std::string> shown;
            std::map<std::string, std::uint64_t> shown_per_class;
            for (const auto& node : page["nodes"]) {
                const auto id = node["nodeId"].get<std::string>();
                shown.push_back(id);
                const auto found = scan.find(id);
                if (found == scan.end()) {
                    ADD_FAILURE() << where << ": " << id << " is shown but is no live record";
                    continue;
                }
                EXPECT_NE(std::ranges::find(want, id), want.end())
                    << where << ": " << id << " is shown but holds no such text now";
                EXPECT_EQ(node["label"], found->second.node.label) << where << ": " << id;
                EXPECT_EQ(node["updatedAt"], found->second.node.updated_at) << where << ": " << id;
                ++shown_per_class[found->second.memory_class];
            }
            // The matches it shows, in the scan's order, and none that does not match.
            std::vector<std::string> expected_shown;
            for (const auto& id : want)
                if (std::ranges::find(shown, id) != shown.end()) expected_shown.push_back(id);
            EXPECT_EQ(shown, expected_shown) << where;
            for (const auto& id : want)
                if (std::ranges::find(shown, id) == shown.end()) {
                    EXPECT_TRUE(page["indexRebuilding"].get<bool>()) << where << ": " << id << " left out unsaid";
                    EXPECT_TRUE(left_out_queue.contains(id)) << where << ": " << id << " left out but indexed";
                }
            if (expect_whole) {
                EXPECT_FALSE(page["indexRebuilding"].get<bool>()) << where;
                EXPECT_EQ(shown, want) << where;
            }
            EXPECT_EQ(page["total"].get<std::uint64_t>(), shown.size()) << where;
            EXPECT_FALSE(page.contains("nextOffset") && !page["nextOffset"].is_null()) << where;
            for (const auto memory_class : memory_node_classes)
                EXPECT_EQ(page["classCounts"][std::string(memory_class)].get<std::uint64_t>(),
                          shown_per_class[std::string(memory_class)])
                    << where << ": " << memory_class;

            // The list's sections agree with the page: their totals and their first records.
            const auto list = resolved("query_memory_records", {{"request",
                                                                  {{"query", needle},
                                                                   {"memoryClass", "all"},
                                                                   {"profileFactsOnly", true},
                                                                   {"limit", 25},
                                                                   {"sectionLimit", 8}}}});
            ASSERT_TRUE(list.is_object()) << where;
            EXPECT_EQ(list["profileFactCount"], 0) << where;
            EXPECT_EQ(list["total"], 0) << where;
            std::uint64_t sections_total = 0;
            for (const auto& section : list["sections"]) {
                const auto memory_class = section["memoryClass"].get<std::string>();
                EXPECT_EQ(section["total"].get<std::uint64_t>(), shown_per_class[memory_class]) << where;
                sections_total += section["total"].get<std::uint64_t>();
                std::vector<std::string> first;
                for (const auto& id : shown)
                    if (first.size() < 8 && scan.contains(id) && scan.at(id).memory_class == memory_class)
                        first.push_back(id);
                std::vector<std::string> listed;
                for (const auto& node : section["nodes"]) listed.push_back(node["nodeId"].get<std::string>());
                EXPECT_EQ(listed, first) << where << ": " << memory_class;
            }
            EXPECT_EQ(sections_total, shown.size()) << where;
        }
    }

    testing::MemorySessionFixture memory_;
    CommandHarness harness_;
    std::map<std::string, std::int64_t> revisions_;
};

// While the index catches up with more records than a search brings up to date
// itself, records are written, edited, deleted and sealed between its batches;
// every answer is held against a full scan of the records as they are.
TEST_F(MemorySearchCommands, AnswersDuringARebuildAreTrueOfTheRecordsAsTheyAre) {
    RebuildSteps steps;
    steps.install(*memory_.state);
    ASSERT_TRUE(memory_.sign_in(42));
    ASSERT_TRUE(steps.wait_paused(*memory_.state));

    int step = 0;
    for (; step < 4; ++step) {
        const auto when = fmt::format("after batch {}", step + 1);
        // Spread over the ids, so some were indexed by the rebuild and some still wait.
        save(seeded_id(3 + step * 97), fmt::format("Gardener {:05}", 3 + step * 97));
        save(seeded_id(10 + step * 97), "Person deleted", "standard", true);
        save(seeded_id(12 + step * 97), "Secret ledger-lark", "sensitive");
        save(fmt::format("new.{}", step), fmt::format("Person written {}", step));
        ASSERT_GT(queued().size(), memory_search_inline_catch_up_limit) << when;
        expect_answers_true(when);
        steps.allow_one_more();
        if (!steps.wait_paused(*memory_.state)) break;
    }
    EXPECT_GE(step, 3) << "the rebuild ended before the changes were made";
    steps.release();
    wait_for_memory_search_rebuild_for_testing(*memory_.state);
    expect_answers_true("once caught up", true);
}

}  // namespace
}  // namespace orvel
