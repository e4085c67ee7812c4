#include "pellion/pellion_records.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "pellion/pellion_json_writer.h"

namespace orvel {
namespace {

template <class Record>
std::string written(void (*writer)(std::string&, const Record&), const Record& record) {
    std::string out;
    writer(out, record);
    return out;
}

struct ReadCase {
    std::string_view text;
    bool reads;
    std::string_view error = "";
};

template <class Reader>
void expect_reads(Reader read, std::initializer_list<ReadCase> cases) {
    for (const auto& c : cases) {
        auto result = read(c.text);
        EXPECT_EQ(result.has_value(), c.reads) << c.text << " -> " << (result ? "ok" : result.error());
        if (!result && !c.error.empty()) {
            EXPECT_EQ(result.error(), c.error) << c.text;
        }
    }
}

// Events are stored as the library's compact dump writes them: the state file's
// writer gives the very same bytes for every kind of value.
TEST(PellionJsonWriterRawValue, WritesTheLibrarysCompactDumpByteForByte) {
    const nlohmann::json values[] = {
        nullptr,
        true,
        false,
        0,
        -42,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        0.5,
        1e300,
        -0.0,
        "",
        "plain text",
        "quote \" backslash \\ slash / tab \t newline \n bell \x07 delete \x7f",
        "café — 日本 😀",
        std::string("cut \xe2\x82 off and \xff stray"),
        nlohmann::json::object(),
        nlohmann::json::array(),
        nlohmann::json::binary({1, 2, 3}),
        nlohmann::json::parse(R"({"z":1,"a":[{"b\u0001":"é","c":[]},null,2.25],"m":{"":{}}})"),
        nlohmann::json{{std::string("key \xc3"), std::string("value \xe2\x82")}, {"seq", 7u}, {"at", -1}},
    };
    for (const auto& value : values) {
        std::string out;
        PellionJsonWriter writer(out);
        writer.raw_value(value);
        EXPECT_EQ(out, to_compact_json(value));
    }
}

TEST(QueuedTurnRecord, RequiredOptionalAndNumberRules) {
    expect_reads(QueuedTurn_deserialize_for_testing, {
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":0})", true},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":0,"workOrderId":null})", true},
        {R"({"requestId":"r","text":"t","queuedAt":0})", false, "missing field `attachments`"},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":-1})", false,
         "invalid value: integer `-1`, expected u64 for `queuedAt`"},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":1.5})", false,
         "invalid type: floating point `1.5`, expected u64 for `queuedAt`"},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":18446744073709551615})", true},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":18446744073709551616})", false},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":"1"})", false},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":1,"text":"u"})", false,
         "duplicate field `text`"},
        {R"({"requestId":7,"text":"t","attachments":[],"queuedAt":1})", false,
         "invalid type: integer `7`, expected a string for `requestId`"},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":1,"RequestId":5,"preview":{}})", true},
        {R"(["r","t",[],3])", true},
        {R"("turn")", false, "invalid type: string \"turn\", expected struct QueuedTurn"},
        {R"({"requestId":"r","text":"t","attachments":[],"queuedAt":1} x)", false},
    });
}

TEST(QueuedTurnRecord, StoredFormWritesNullsAndTheViewOmitsThem) {
    auto turn = QueuedTurn_deserialize_for_testing(
        R"({"requestId":"r","text":"t","attachments":[],"queuedAt":5,"workOrderId":null,"extra":1})");
    ASSERT_TRUE(turn);
    EXPECT_EQ(written(QueuedTurn_write_json, *turn),
              R"({"requestId":"r","text":"t","attachments":[],"queuedAt":5,"workOrderId":null,)"
              R"("workOrderMode":null,"executionInstruction":null})");
    const auto views = collect_queued_turn_views({*turn});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(written(QueuedTurnView_write_json, views[0]), R"({"requestId":"r","text":"t","attachments":[],"queuedAt":5})");

    turn->work_order_id = "wo";
    turn->work_order_mode = "delegate";
    turn->execution_instruction = "do it";
    const auto order_view = collect_queued_turn_views({*turn})[0];
    EXPECT_EQ(written(QueuedTurnView_write_json, order_view),
              R"({"requestId":"r","text":"t","attachments":[],"queuedAt":5,"workOrderId":"wo","workOrderMode":"delegate"})");
    EXPECT_TRUE(collect_queued_turn_views({}).empty());
}

TEST(AttachmentRecord, ReadsAlikeFromTextAndValueAndOmitsAbsentMembers) {
    const std::string_view text = R"({"id":"a","name":"n","path":"/p","kind":"file","preview":"x","sizeBytes":null})";
    auto from_text = PellionAttachment_deserialize_for_testing(text);
    auto from_value = PellionAttachment_deserialize_value_object(nlohmann::json::parse(text));
    ASSERT_TRUE(from_text && from_value);
    EXPECT_EQ(*from_text, *from_value);
    EXPECT_EQ(written(PellionAttachment_write_json, *from_text), R"({"id":"a","name":"n","path":"/p","kind":"file"})");
    EXPECT_EQ(PellionAttachment_to_json_value(*from_text).dump(), R"({"id":"a","name":"n","path":"/p","kind":"file"})");
    expect_reads(PellionAttachment_deserialize_for_testing, {
        {R"({"id":"a","name":"n","path":"/p","kind":"file","sizeBytes":-1})", false},
        {R"({"id":"a","name":"n","path":"/p","kind":"file","sizeBytes":10.5})", false},
        {R"({"id":"a","name":"n","path":"/p","kind":"file","sizeBytes":10,"mediaType":"image/png"})", true},
        {R"({"id":"a","name":"n","path":"/p"})", false, "missing field `kind`"},
    });
}

TEST(WorkOrderRecord, OptionalMembersAndStatusRule) {
    auto order = PellionWorkOrder_deserialize_for_testing(
        R"({"id":"w","sessionId":"s","mode":"velmix","status":"running","instruction":"i","modelId":"m",)"
        R"("createdAt":1,"updatedAt":2,"completedAt":null})");
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(order->completed_at, std::nullopt);
    EXPECT_EQ(written(PellionWorkOrder_write_json, *order),
              R"({"id":"w","sessionId":"s","mode":"velmix","status":"running","instruction":"i","modelId":"m",)"
              R"("createdAt":1,"updatedAt":2})");
    EXPECT_FALSE(PellionWorkOrder_deserialize_for_testing(R"({"id":"w"})"));

    SessionRecord record;
    for (const auto* status : {"queued", "running", "failed", "completed", "Running"})
        record.work_orders.push_back({std::string("w-") + status, "s", "delegate", status, "i", "m", {}, 1, 1, {}, {}});
    set_pellion_work_order_status(record, {}, "running", std::nullopt, 9);
    EXPECT_EQ(record.session.work_order_count, 0u) << "an empty list changes nothing, not even the count";

    record.work_orders[3].summary = "old";
    set_pellion_work_order_status(record, {"w-completed", "w-absent"}, "running", std::nullopt, 10);
    EXPECT_EQ(record.work_orders[3].status, "running");
    EXPECT_EQ(record.work_orders[3].completed_at, std::nullopt);
    EXPECT_EQ(record.work_orders[3].summary, std::nullopt);
    EXPECT_EQ(record.session.work_order_count, 3u);

    set_pellion_work_order_status(record, {"w-queued"}, "interrupted", "Removed from the queue", 11);
    EXPECT_EQ(record.work_orders[0].completed_at, 11u);
    EXPECT_EQ(record.work_orders[0].updated_at, 11u);
    set_pellion_work_order_status(record, {"w-failed"}, "Completed", std::nullopt, 12);
    EXPECT_EQ(record.work_orders[2].completed_at, std::nullopt) << "a status in another case is not terminal";
    EXPECT_EQ(record.session.work_order_count, 2u);
}

TEST(BackgroundJobRecord, NullsExitCodeRangeAndDefaults) {
    const std::string base =
        R"({"id":"job-1","label":"l","command":"c","cwd":"/p","status":"running","startedAt":1,"timeoutMinutes":90,"logPath":"/l")";
    auto job = BackgroundJob_deserialize_for_testing(base + "}");
    ASSERT_TRUE(job) << job.error();
    EXPECT_TRUE(job->wake_on_exit);
    EXPECT_EQ(written(BackgroundJob_write_json, *job),
              R"({"id":"job-1","label":"l","command":"c","cwd":"/p","status":"running","startedAt":1,)"
              R"("finishedAt":null,"exitCode":null,"timeoutMinutes":90,"logPath":"/l","wakeOnExit":true,)"
              R"("requestedByRequestId":null})");
    expect_reads(BackgroundJob_deserialize_for_testing, {
        {base + R"(,"exitCode":-1})", true},
        {base + R"(,"exitCode":2147483647})", true},
        {base + R"(,"exitCode":-2147483648})", true},
        {base + R"(,"exitCode":2147483648})", false, "invalid value: integer `2147483648`, expected i32 for `exitCode`"},
        {base + R"(,"exitCode":-2147483649})", false},
        {base + R"(,"exitCode":1.0})", false},
        {base + R"(,"wakeOnExit":null})", false},
        {base + R"(,"wakeOnExit":false})", true},
    });
    job->exit_code = -1;
    EXPECT_NE(written(BackgroundJob_write_json, *job).find(R"("exitCode":-1,)"), std::string::npos);
}

TEST(JobRequestPayloadRecord, DefaultsAndRefusals) {
    auto only_command = JobRequestPayload_deserialize(R"({"command":"make"})");
    ASSERT_TRUE(only_command);
    EXPECT_EQ(*only_command, (JobRequestPayload{"", "make", ".", 90, true}));
    expect_reads(JobRequestPayload_deserialize, {
        {R"({"command":"m","timeoutMinutes":0})", true},
        {R"({"command":"m","timeoutMinutes":-1})", false},
        {R"({"command":"m","timeoutMinutes":2.5})", false},
        {R"({"command":"m","label":null})", false},
        {R"({"command":"m","cwd":null})", false},
        {R"({"label":"x"})", false, "missing field `command`"},
    });
}

TEST(CodingSessionRecord, EightRequiredKeysAndOmittedOptionals) {
    const std::string required =
        R"({"id":"ses-1","title":"t","projectPath":"/p","runtime":"codex","modelId":"gpt-5.6-sol","status":"idle","createdAt":1,"updatedAt":2)";
    auto session = CodingSession_from_json(nlohmann::json::parse(required + R"(,"archivedAt":null})"));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->model_policy, "fixed");
    EXPECT_EQ(session->archived_at, std::nullopt);
    EXPECT_EQ(written(CodingSession_write_json, *session),
              R"({"id":"ses-1","title":"t","projectPath":"/p","runtime":"codex","modelId":"gpt-5.6-sol",)"
              R"("modelPolicy":"fixed","status":"idle","createdAt":1,"updatedAt":2,"queuedCount":0,)"
              R"("workOrderCount":0,"backgroundJobCount":0})");
    for (const auto* key : {"id", "title", "projectPath", "runtime", "modelId", "status", "createdAt", "updatedAt"}) {
        auto value = nlohmann::json::parse(required + "}");
        value.erase(key);
        auto read = CodingSession_from_json(value);
        ASSERT_FALSE(read) << key;
        EXPECT_EQ(read.error(), std::string("missing field `") + key + "`");
    }
}

TEST(SessionRecordRecord, OnlySessionReadsWithDefaultsAndWritesElevenKeys) {
    auto record = SessionRecord_from_json(nlohmann::json::parse(
        R"({"session":{"id":"ses-1","title":"t","projectPath":"/p","runtime":"codex","modelId":"m","status":"idle","createdAt":1,"updatedAt":1}})"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->owner_account_ref, "");
    EXPECT_EQ(record->next_seq, 0u);
    const auto text = written(SessionRecord_write_json, *record);
    EXPECT_TRUE(text.starts_with(R"({"ownerAccountRef":"","continuityConversationId":null,"session":{)")) << text;
    EXPECT_TRUE(text.ends_with(R"("events":[],"nextSeq":0,"nativeSessions":{},"pendingTurns":[],"inflightQueuedBatch":[],)"
                               R"("acceptedRequestIds":[],"workOrders":[],"backgroundJobs":[]})"))
        << text;
    EXPECT_EQ(SessionRecord_from_json(nlohmann::json::parse(R"({"ownerAccountRef":"a"})")).error(),
              "missing field `session`");
    EXPECT_FALSE(SessionRecord_from_json(nlohmann::json::parse(
        R"({"session":{"id":"s","title":"t","projectPath":"/p","runtime":"c","modelId":"m","status":"idle","createdAt":1,"updatedAt":1},"events":[1]})")));
}

TEST(SessionCounters, RefreshCountsExactStatusTexts) {
    SessionRecord record;
    record.pending_turns.resize(3);
    record.background_jobs.push_back({.status = "running"});
    record.background_jobs.push_back({.status = "Running"});
    record.background_jobs.push_back({.status = "done"});
    record.work_orders.push_back({.status = "queued "});
    record.work_orders.push_back({.status = "queued"});
    refresh_pellion_session_counters(record);
    EXPECT_EQ(record.session.queued_count, 3u);
    EXPECT_EQ(record.session.background_job_count, 1u);
    EXPECT_EQ(record.session.work_order_count, 1u);
}

TEST(AcceptedRequestIds, CapacityDropsTheOldestIdNoTurnStillCarries) {
    SessionRecord record;
    for (int i = 0; i < 128; ++i) remember_accepted_pellion_request_id(record, "id-" + std::to_string(i));
    remember_accepted_pellion_request_id(record, "id-5");
    EXPECT_EQ(record.accepted_request_ids.size(), 128u);
    record.pending_turns.push_back({.request_id = "id-0"});
    remember_accepted_pellion_request_id(record, "id-128");
    ASSERT_EQ(record.accepted_request_ids.size(), 128u);
    EXPECT_EQ(record.accepted_request_ids[0], "id-0");
    EXPECT_EQ(record.accepted_request_ids[1], "id-2") << "id-1 was the oldest one not carried";
    EXPECT_EQ(record.accepted_request_ids.back(), "id-128");

    SessionRecord all_carried;
    for (int i = 0; i < 129; ++i) {
        const auto id = "c-" + std::to_string(i);
        all_carried.inflight_queued_batch.push_back({.request_id = id});
        remember_accepted_pellion_request_id(all_carried, id);
    }
    EXPECT_EQ(all_carried.accepted_request_ids.size(), 129u);
}

TEST(BulkCancellation, OnlyRunningJobsOfTheSet) {
    std::vector<BackgroundJob> jobs = {
        {.id = "job-a", .label = "A", .status = "running", .started_at = 100, .exit_code = 3, .log_path = "/a"},
        {.id = "job-b", .label = "B", .status = "done", .started_at = 100},
        {.id = "job-c", .label = "C", .status = "running", .started_at = 900, .log_path = "/c"},
    };
    EXPECT_TRUE(cancel_matching_background_jobs(jobs, {}, 500).empty());
    const auto cancelled = cancel_matching_background_jobs(jobs, {"job-a", "job-b", "job-c"}, 500);
    ASSERT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[0], (CancelledBackgroundJob{"job-a", "A", "/a", 400}));
    EXPECT_EQ(cancelled[1].elapsed_ms, 0u) << "a start after now counts as no time";
    EXPECT_EQ(jobs[0].status, "cancelled");
    EXPECT_EQ(jobs[0].finished_at, 500u);
    EXPECT_EQ(jobs[0].exit_code, std::nullopt);
    EXPECT_EQ(jobs[1].status, "done");
}

TEST(QueuedTurnRequestId, AcceptsWakePrefixesAroundAUuid) {
    const std::pair<std::string_view, bool> cases[] = {
        {" wake-0b7c3e0e-6a4f-4d55-9a57-2f1c9d8e7b6a ", true},
        {"wake-restart-0B7C3E0E-6A4F-4D55-9A57-2F1C9D8E7B6A", true},
        {"0b7c3e0e6a4f4d559a572f1c9d8e7b6a", true},
        {"wake-", false},
        {"resource-retry-0b7c3e0e-6a4f-4d55-9a57-2f1c9d8e7b6a", false},
        {"0b7c3e0e-6a4f-4d55-9a57-2f1c9d8e7b6", false},
        {"0b7c3e0e+6a4f-4d55-9a57-2f1c9d8e7b6a", false},
    };
    for (const auto& [id, valid] : cases) {
        const auto checked = check_pellion_queued_turn_request_id(id);
        EXPECT_EQ(checked.has_value(), valid) << id;
        if (!checked) {
            EXPECT_EQ(checked.error(), "Pellion queued-turn request identifier is invalid.");
        }
    }
}

TEST(AttachmentListArgument, FirstFailingElementFailsTheList) {
    EXPECT_TRUE(read_pellion_attachment_list_value(nlohmann::json::array())->empty());
    auto bad = read_pellion_attachment_list_value(nlohmann::json::parse(
        R"([{"id":"a","name":"n","path":"/p","kind":"file"},{"id":"b","name":"n","path":"/p"}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "missing field `kind`");
    EXPECT_FALSE(read_pellion_attachment_list_value(nlohmann::json::object()));
}

}  // namespace
}  // namespace orvel
