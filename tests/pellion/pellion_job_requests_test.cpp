/*
 * Checks how background-job requests dropped into a folder as files are listed, named and
 * validated, and how attachment types are derived from file names. Listing sorts by file name and
 * matches extensions exactly; reading takes a path, an id and a project folder and gives either a
 * normalised request or an error text. The tests work on real temporary folders because
 * containment in the project depends on canonical paths.
 */
#include "pellion/pellion_job_requests.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_folder.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before the function returns and can
// be read at once. Opening it truncates earlier content.
void touch(const fs::path& path, std::string_view text = "") { std::ofstream(path, std::ios::binary) << text; }

TEST(JobDropBox, ListsOnlyExactExtensions) {
    testing::TempFolder folder{"pellion-drop"};
    // ".json" is left out because a leading dot belongs to the name and gives no extension.
    // "d.request.json" counts as a new request, not a claimed one, since the last extension
    // decides.
    for (const auto* name : {"b.json", "a.json", "C.JSON", ".json", "x.json.tmp", "a.b.json", "c.request", "d.request.json"})
        touch(folder.path() / name);
    std::vector<std::string> names;
    for (const auto& path : list_request_file_paths(folder.path())) names.push_back(path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.b.json", "a.json", "b.json", "d.request.json"}));
    const auto claimed = list_claimed_request_paths(folder.path());
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].filename(), "c.request");
    EXPECT_TRUE(list_request_file_paths(folder.path() / "missing").empty());
}

TEST(JobDropBox, RequestFileNames) {
    // The id is returned in lower case, so names differing just in case give the same id. A name
    // with a byte that is not UTF-8 gets its own message, separate from the one for a non-UUID.
    EXPECT_EQ(parse_background_job_request_file_name("/r/0B7C3E0E-6A4F-4D55-9A57-2F1C9D8E7B6A.json").value(),
              "0b7c3e0e-6a4f-4d55-9a57-2f1c9d8e7b6a");
    EXPECT_EQ(parse_background_job_request_file_name("/r/a.b.json").error(),
              "Background-job request filename must be a UUID.");
    EXPECT_EQ(parse_background_job_request_file_name("/r/\xff.json").error(), "Background-job request filename is invalid.");
}

TEST(JobDropBox, CheckedRequests) {
    testing::TempFolder project{"pellion-project"};
    testing::TempFolder outside{"pellion-elsewhere"};
    fs::create_directories(project.path() / "app");
    touch(project.path() / "file.txt");
    const auto request = project.path() / "r.json";
    // Each call overwrites the same request file, so a case must be checked before the next one is
    // written.
    auto check = [&](std::string_view text) {
        touch(request, text);
        return read_pellion_background_job_request(request, "id-1", project.path());
    };
    auto only_command = check(R"({"command":"  npm run build  "})");
    ASSERT_TRUE(only_command) << only_command.error();
    EXPECT_EQ(*only_command, (CheckedJobRequest{"id-1", "npm run build", "npm run build", fs::canonical(project.path()), 90, true}));
    // Timeouts are clamped, not rejected: 0 becomes 1 and 1000 becomes 360, with 90 used when the
    // member is absent. Negative or fractional numbers fail as invalid JSON further down.
    EXPECT_EQ(check(R"({"command":"m","timeoutMinutes":0})")->timeout_minutes, 1u);
    EXPECT_EQ(check(R"({"command":"m","timeoutMinutes":1000})")->timeout_minutes, 360u);
    // A given label is cut at 200 characters; a blank one is treated as absent and replaced by the
    // command, cut at 120.
    EXPECT_EQ(check(R"({"command":"m","label":")" + std::string(250, 'l') + "\"}")->label, std::string(200, 'l'));
    EXPECT_EQ(check(R"({"command":")" + std::string(130, 'c') + R"(","label":"   "})")->label, std::string(120, 'c'));
    EXPECT_EQ(check(R"({"command":"m","cwd":"app"})")->cwd, fs::canonical(project.path() / "app"));
    EXPECT_TRUE(check(R"({"command":"m","cwd":")" + (project.path() / "app").string() + "\"}"));
    const std::string outside_text = "Background-job working directory must stay inside the project path (" +
                                     fs::canonical(project.path()).string() + ").";
    // A folder outside the project and a plain file inside it share one message, while a path that
    // does not exist gets the "unavailable" one.
    EXPECT_EQ(check(R"({"command":"m","cwd":".."})").error(), outside_text);
    EXPECT_EQ(check(R"({"command":"m","cwd":")" + outside.path().string() + "\"}").error(), outside_text);
    EXPECT_EQ(check(R"({"command":"m","cwd":"file.txt"})").error(), outside_text);
    EXPECT_TRUE(check(R"({"command":"m","cwd":"nope"})").error().starts_with("Background-job working directory is unavailable ("));
    EXPECT_EQ(check(R"({"command":"   "})").error(), "Background-job command must not be empty.");
    EXPECT_TRUE(check(R"({"command":"m","timeoutMinutes":-1})").error().starts_with("Background-job request is not valid JSON: "));
    EXPECT_TRUE(check(R"({"command":"m","timeoutMinutes":2.5})").error().starts_with("Background-job request is not valid JSON: "));
    EXPECT_TRUE(check(R"({"command":"m","label":null})").error().starts_with("Background-job request is not valid JSON: "));
    EXPECT_TRUE(read_pellion_background_job_request(project.path() / "gone.json", "id", project.path())
                    .error()
                    .starts_with("ORVEL could not read the background-job request: "));
}

TEST(AttachmentMediaType, GuessedFromTheExtensionInAnyCase) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"/a/b.PNG", "image/png"}, {"x.jpeg", "image/jpeg"}, {"x.JPG", "image/jpeg"}, {"x.gif", "image/gif"},
        {"x.webp", "image/webp"},  {"x.avif", "image/avif"}, {"/a/.png", std::nullopt}, {"x.txt", std::nullopt},
        {"noext", std::nullopt}};
    for (const auto& [path, type] : cases) EXPECT_EQ(guess_attachment_media_type(path), type) << path;
}

}  // namespace
}  // namespace orvel
