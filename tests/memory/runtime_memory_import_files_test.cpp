#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "memory/runtime_import/runtime_memory_files.h"
#include "runtime_memory_import_fixture.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptor_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

class RuntimeMemoryFiles : public testing::RuntimeMemoryHome {
protected:
    void TearDown() override { set_runtime_memory_read_hook_for_testing({}); }
};

TEST_F(RuntimeMemoryFiles, NothingThereGivesNothing) {
    const auto found = scan();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(found->candidates.empty());
    EXPECT_EQ(found->scanned_source_count, 0u);
    EXPECT_TRUE(found->skipped_sources.empty());
}

TEST_F(RuntimeMemoryFiles, LinksAreListedButNeverFollowed) {
    std::ofstream(outside() / "secret.md") << plain_section("outside");
    fs::create_directories(home() / ".claude");
    fs::create_symlink(outside() / "secret.md", home() / ".claude" / "CLAUDE.md");
    write(".claude/projects/app/memory/notes.md", plain_section("notes"));
    write(".claude/projects/app/memory/UPPER.MD", plain_section("upper"));
    write(".claude/projects/app/memory/Mixed.Md", plain_section("mixed"));
    write(".claude/projects/app/memory/notes.txt", plain_section("text"));
    fs::create_symlink(outside() / "secret.md", home() / ".claude/projects/app/memory/link.md");
    fs::create_directories(outside() / "elsewhere" / "memory");
    std::ofstream(outside() / "elsewhere" / "memory" / "far.md") << plain_section("far");
    fs::create_directory_symlink(outside() / "elsewhere", home() / ".claude/projects/linked");

    const auto found = scan();
    ASSERT_TRUE(found.has_value()) << found.error();
    const auto project = runtime_memory_project_label(home() / ".claude/projects/app");
    EXPECT_EQ(labels_of(*found),
              (std::vector<std::string>{fmt::format("Claude Code/projects/{}/memory/Mixed.Md", project),
                                        fmt::format("Claude Code/projects/{}/memory/UPPER.MD", project),
                                        fmt::format("Claude Code/projects/{}/memory/notes.md", project)}));
    EXPECT_EQ(found->scanned_source_count, 3u);
    EXPECT_EQ(reason_for(*found, "Claude Code/CLAUDE.md"), "source is not a regular non-link file");
    EXPECT_EQ(found->skipped_sources.size(), 1u);
    EXPECT_EQ(project.size(), 20u);
    EXPECT_TRUE(project.starts_with("project-"));
}

TEST_F(RuntimeMemoryFiles, LinkedFoldersOnTheWayEndTheDiscovery) {
    fs::create_directories(outside() / "projects");
    fs::create_directories(home() / ".claude");
    fs::create_directory_symlink(outside() / "projects", home() / ".claude" / "projects");
    EXPECT_EQ(scan().error(), "runtime memory directory is not a regular non-link directory");

    fs::remove(home() / ".claude" / "projects");
    fs::remove(home() / ".claude");
    fs::create_directory_symlink(outside(), home() / ".claude");
    EXPECT_EQ(scan().error(), "runtime memory directory is not a regular non-link directory");
}

TEST_F(RuntimeMemoryFiles, SizeAndContentChecks) {
    const std::string tail = "\n# tail\nThe end of a file at the limit.";
    const std::string limit_text = std::string(max_runtime_memory_file_bytes - tail.size(), 'x') + tail;
    const struct {
        std::string name;
        std::string content;
        std::string reason;  // empty: read
    } cases[] = {
        {"exactly 512 KiB", limit_text, ""},
        {"one byte more", std::string(max_runtime_memory_file_bytes + 1, 'x'), "source exceeds the 512 KiB import limit"},
        {"a zero byte", plain_section("zero") + std::string(1, '\0'), "source is not plain text"},
        {"invalid UTF-8", plain_section("latin") + "caf\xE9", "source is not UTF-8 text"},
    };
    for (const auto& test : cases) {
        write(".claude/CLAUDE.md", test.content);
        ASSERT_EQ(fs::file_size(home() / ".claude/CLAUDE.md"), test.content.size());
        const auto found = scan();
        ASSERT_TRUE(found.has_value()) << found.error();
        if (test.reason.empty()) {
            EXPECT_EQ(found->scanned_source_count, 1u) << test.name;
            EXPECT_EQ(reason_for(*found, "Claude Code/CLAUDE.md"), "<not skipped>") << test.name;
        } else {
            EXPECT_EQ(found->scanned_source_count, 0u) << test.name;
            EXPECT_EQ(reason_for(*found, "Claude Code/CLAUDE.md"), test.reason) << test.name;
        }
    }
}

TEST_F(RuntimeMemoryFiles, CodexHomeReplacesTheDefaultCodexFolder) {
    write(".codex/memories/MEMORY.md", plain_section("default"));
    write("elsewhere/memories/memory_summary.md", plain_section("summary"));
    write("elsewhere/memories/MEMORY.md", plain_section("memory"));
    const auto found = scan((home() / "elsewhere").string());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(labels_of(*found),
              (std::vector<std::string>{"Codex/memories/MEMORY.md", "Codex/memories/memory_summary.md"}));
    EXPECT_EQ(found->scanned_source_count, 2u);
    const auto by_default = scan();
    ASSERT_TRUE(by_default.has_value());
    EXPECT_EQ(by_default->scanned_source_count, 1u);
    EXPECT_EQ(by_default->candidates.at(0).summary.runtime, "codex");
}

TEST_F(RuntimeMemoryFiles, FileChangedOrSwappedBeforeTheRecheckIsRefused) {
    write(".claude/CLAUDE.md", plain_section("original"));
    write(".claude/replacement.md", plain_section("replacement"));
    const std::function<void(const fs::path&)> hooks[] = {
        [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more\n"; },
        [this](const fs::path& file) { fs::rename(home() / ".claude/replacement.md", file); },
    };
    for (const auto& hook : hooks) {
        set_runtime_memory_read_hook_for_testing(hook);
        const auto found = scan();
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(reason_for(*found, "Claude Code/CLAUDE.md"), "opened source identity changed while it was being read");
        EXPECT_TRUE(found->candidates.empty());
    }
    set_runtime_memory_read_hook_for_testing({});
    EXPECT_EQ(scan()->scanned_source_count, 1u);
}

TEST_F(RuntimeMemoryFiles, TwoHundredAndOneFilesReadAsTwoHundredAndLeaveNoDescriptorOpen) {
    for (int i = 0; i < 201; ++i)
        write(fmt::format(".claude/projects/big/memory/note-{:03}.md", i), plain_section(fmt::format("note {}", i)));
    write(".claude/projects/other/memory/bad.md", plain_section("bad") + std::string(1, '\0'));
    const auto before = open_descriptor_count();
    const auto found = scan();
    EXPECT_EQ(open_descriptor_count(), before);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->scanned_source_count, 200u);
    EXPECT_EQ(found->candidates.size(), 200u);
    std::size_t deferred = 0;
    for (const auto& skipped : found->skipped_sources)
        if (skipped.source_label == "Additional allowlisted runtime memory files") {
            ++deferred;
            EXPECT_EQ(skipped.reason, "One or more sources were left for a later bounded discovery pass");
        }
    EXPECT_EQ(deferred, 1u);
    EXPECT_EQ(found->skipped_sources.back().source_label, "Additional allowlisted runtime memory files");
}

}  // namespace
}  // namespace orvel
