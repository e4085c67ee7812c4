#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "commands/fake_command_shell.h"
#include "core/sha256.h"
#include "pellion/pellion_turn_fixture.h"
#include "pellion/turns/pellion_turn_recovery.h"
#include "quarn/quarn_command_state.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvel::testing::CommandHarness;
using orvel::testing::rejection_text;
using orvel::testing::write_file;

class PellionCommands : public orvel::testing::PellionTurnTest {
protected:
    void SetUp() override {
        PellionTurnTest::SetUp();
        harness.states.manage(runtime);
        auto quarn = std::make_shared<QuarnCommandState>();
        quarn->workspace_root = runtime->workspace_root;
        quarn->memory = memory;
        harness.states.manage(quarn);
        ASSERT_TRUE(seed_pellion_delegate_skill(runtime->workspace_root));
        write_file(root.path() / "pic.png", std::string("\x89PNG\r\n\x1a\nxx", 10));
        const auto bin = root.path() / "bin";
        fs::create_directories(bin);
        write_file(bin / "ssh", "#!/bin/sh\necho /home/dev/app\n");
        ::chmod((bin / "ssh").c_str(), 0755);
        environment.set("PATH", bin.string() + ":/usr/bin:/bin");
        write_fake_cli("fake-claude",
                       "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Hi\"}'");
    }
    CommandHarness harness;
};

struct CommandCase {
    std::string command;
    std::string valid;
    std::function<void(const json&)> check;
    std::string refused;
    std::string refusal;  // the whole text, or its start when it ends in "…"
};

TEST_F(PellionCommands, EveryCommandAnswersThroughTheDispatcher) {
    const auto doctrine = orvel::testing::read_file(pellion_delegate_skill_path(runtime->workspace_root));
    const auto pic = (root.path() / "pic.png").string();
    const auto missing = (root.path() / "missing.png").string();
    const auto project_path = project().string();
    session().events = {json{{"seq", 1}, {"sessionId", "ses-1"}, {"at", 1}, {"kind", "user_message"}},
                        json{{"seq", 2}, {"sessionId", "ses-1"}, {"at", 2}, {"kind", "assistant_text"}}};
    const std::vector<CommandCase> cases = {
        {"pellion_attachment_preview", json{{"path", pic}}.dump(),
         [](const json& r) { EXPECT_TRUE(r.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGg")); },
         json{{"path", missing}}.dump(), "Attachment preview is no longer available."},
        {"pellion_create_session", json{{"projectPath", project_path}, {"title", "Made"}}.dump(),
         [](const json& r) {
             EXPECT_EQ(r["title"], "Made");
             EXPECT_TRUE(!r.contains("sourceHost") || r["sourceHost"].is_null()) << r;
         },
         json{{"projectPath", project_path + "/none"}}.dump(),
         "Pellion project path does not exist: " + project_path + "/none"},
        {"pellion_discover_projects", R"({"sourceHost":"dev"})",
         [](const json& r) {
             EXPECT_EQ(r, json::parse(R"({"host":"dev","projects":[{"name":"app","path":"/home/dev/app"}]})"));
         },
         R"({"sourceHost":"  "})", "Choose a computer before opening the project."},
        {"pellion_native_skills", "{}",
         [&](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["id"], "delegate");
             EXPECT_EQ(r[0]["enabled"], true);
             EXPECT_EQ(r[0]["doctrineHash"], sha256_hex(doctrine));
         },
         "", ""},
        {"pellion_usage", "{}", [](const json& r) { EXPECT_TRUE(r.is_array()); }, "", ""},
        {"pellion_prepare_attachments", json{{"paths", {pic}}}.dump(),
         [](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["name"], "pic.png");
             EXPECT_EQ(r[0]["mediaType"], "image/png");
             EXPECT_EQ(r[0]["sizeBytes"], 10);
         },
         json{{"paths", {missing}}}.dump(), "Attachment no longer exists: missing.png"},
        {"pellion_rename_session", R"({"sessionId":"ses-1","title":" Renamed "})",
         [](const json& r) { EXPECT_EQ(r["title"], "Renamed"); }, R"({"sessionId":"ses-1","title":"  "})",
         "Give this thread a name before renaming it."},
        {"pellion_set_delegate_enabled", R"({"enabled":false})",
         [](const json& r) {
             EXPECT_EQ(r["enabled"], false);
             EXPECT_TRUE(r.contains("readyRuntimeCount"));
             EXPECT_TRUE(r.contains("routingSummary"));
         },
         R"({"enabled":"no"})", "invalid args `enabled` for command `pellion_set_delegate_enabled`: …"},
        {"pellion_set_session_archived", R"({"sessionId":" ses-1 ","archived":true})",
         [](const json& r) { EXPECT_TRUE(r["archivedAt"].is_number()); }, R"({"sessionId":"ses-other","archived":true})",
         "Pellion session was not found."},
        {"pellion_stage_attachment_chunk",
         R"({"uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a.txt","offset":0,"bytes":[104,105],"done":true})",
         [](const json& r) {
             EXPECT_EQ(r["id"], "attachment-0f8fad5b-d9cb-469f-a165-70867728950e");
             EXPECT_EQ(r["sizeBytes"], 2);
             EXPECT_FALSE(r.contains("mediaType"));
         },
         R"({"uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"a","offset":0,"bytes":[256],"done":true})",
         "invalid args `bytes` for command `pellion_stage_attachment_chunk`: …"},
        {"pellion_system_headroom", "{}", [](const json& r) { EXPECT_TRUE(r.contains("ok")); }, "", ""},
        {"pellion_update_native_skill",
         json{{"skillId", " delegate "}, {"markdown", "# Delegate\nNew"}, {"baseHash", sha256_hex(doctrine)}}.dump(),
         [](const json& r) {
             EXPECT_EQ(r["markdown"], "# Delegate\nNew");
             EXPECT_EQ(r["doctrineHash"], sha256_hex("# Delegate\nNew"));
         },
         json{{"skillId", "delegate"}, {"markdown", "x"}, {"baseHash", sha256_hex(doctrine)}}.dump(),
         "This doctrine changed after the editor loaded it. Refresh Skills, review the latest doctrine, and apply "
         "your edit again."},
        {"pellion_events", R"({"sessionId":"ses-1","afterSeq":1})",
         [](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["seq"], 2);
         },
         R"({"sessionId":"ses-1","afterSeq":-1})", "invalid args `afterSeq` for command `pellion_events`: …"},
        {"pellion_status", R"({"sessionId":null})",
         [](const json& r) {
             EXPECT_TRUE(r["hud"] == "offline" || r["hud"] == "listening") << r;
             EXPECT_EQ(r["connections"].size(), 3u);
             EXPECT_EQ(r["activeModelId"], "claude-fable-5");
         },
         R"({"sessionId":7})", "invalid args `sessionId` for command `pellion_status`: …"},
        {"pellion_runtime_hosts", "{}",
         [](const json& r) {
             ASSERT_EQ(r.size(), 1u);
             EXPECT_EQ(r[0]["id"], "local");
             EXPECT_EQ(r[0]["connections"].size(), 4u);
         },
         R"({"machines":[["a","b"]]})", "invalid args `machines` for command `pellion_runtime_hosts`: …"},
        {"pellion_native_runtime_options", "{}",
         [](const json& r) {
             ASSERT_EQ(r.size(), 5u);
             EXPECT_EQ(r[0]["id"], "provider");
             EXPECT_EQ(r[2]["id"], "codex");
             EXPECT_EQ(r[4]["id"], "hermes");
         },
         "", ""},
        {"pellion_native_turn",
         R"({"conversationId":" conv-1 ","messages":[{"role":"user","content":"hi"}],"runtimeId":" claude-code "})",
         [](const json& r) { EXPECT_EQ(r, nullptr); },
         R"({"conversationId":" \n ","messages":[]})",
         "Pellion needs a connected AI provider. Open Settings to connect and verify one."},
        {"pellion_delete_session", R"({"sessionId":"ses-1"})", [](const json& r) { EXPECT_EQ(r, nullptr); },
         R"({"sessionId":"ses-1"})", "Pellion session was not found."},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.command);
        auto reply = harness.call(each.command, each.valid);
        ASSERT_FALSE(reply.is_error) << reply.json;
        each.check(json::parse(reply.json));
        if (each.refusal.empty()) continue;
        auto refused = rejection_text(harness.call(each.command, each.refused));
        if (each.refusal.ends_with("…"))
            EXPECT_TRUE(refused.starts_with(each.refusal.substr(0, each.refusal.size() - 3))) << refused;
        else
            EXPECT_EQ(refused, each.refusal);
    }

    // The commands that cannot fail still refuse without their state.
    CommandHarness bare;
    for (const char* command : {"pellion_native_skills", "pellion_system_headroom", "pellion_native_runtime_options", "pellion_usage"})
        EXPECT_TRUE(rejection_text(bare.call(command)).starts_with("state not managed")) << command;
}

}  // namespace
}  // namespace orvel
