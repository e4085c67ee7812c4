/*
 * Checks how local voice models are found and removed on disk: two catalog ids, one .bin file per
 * id in voice-models under the workspace root, and an active-model text file that names the chosen
 * id. The fixture plants those files directly, and the first tests then call the listing, lookup
 * and delete functions with the workspace root. The last test goes through the commands, which
 * take the application state and put a sign-in check and a lock in front of the same files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/temp_folder.h"
#include "voice/voice_command_test_support.h"
#include "voice/voice_models.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// A sparse file of the given length.
void write_file_of_size(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary); }
    // resize_file needs an existing file, so the block above creates an empty one and closes its
    // stream first.
    fs::resize_file(path, size);
}

class VoiceModels : public testing::VoiceCommandTest {
protected:
    fs::path folder() const { return workspace_.root() / "voice-models"; }
    void install(std::string_view file, std::uint64_t size) { write_file_of_size(folder() / file, size); }
    void mark(std::string_view text) {
        fs::create_directories(folder());
        // Opening the stream truncates the file, so a second mark replaces the first id instead of
        // adding to it.
        std::ofstream(folder() / "active-model") << text;
    }
};

TEST_F(VoiceModels, FreshWorkspaceListsTheCatalog) {
    const auto entries = list_voice_model_entries(workspace_.root(), read_active_voice_model_id(workspace_.root()));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "ggml-base.en");
    EXPECT_EQ(entries[1].id, "ggml-small.en");
    for (const auto& entry : entries) {
        EXPECT_FALSE(entry.installed);
        EXPECT_FALSE(entry.active);
        EXPECT_FALSE(entry.local_stt_supported);
        EXPECT_EQ(entry.status_message, "Local STT is unavailable in this Linux build.");
    }
    // Listing only reads: a workspace without models must not gain an empty folder.
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(VoiceModels, InstalledMeansTheExactSizeAndActiveNeedsInstalled) {
    install("ggml-base.en.bin", 147'964'211);
    // One byte short, 487,614,200 instead of 487,614,201, so the file exists but does not count as
    // installed.
    install("ggml-small.en.bin", 487'614'201 - 1);
    mark("  ggml-small.en\n");
    // The id is read with blanks and line end trimmed, and without asking whether its model is
    // installed. That check comes later, so the listing shows no active entry and the lookup finds
    // nothing.
    EXPECT_EQ(read_active_voice_model_id(workspace_.root()), "ggml-small.en");
    auto entries = list_voice_model_entries(workspace_.root(), read_active_voice_model_id(workspace_.root()));
    EXPECT_TRUE(entries[0].installed);
    EXPECT_FALSE(entries[1].installed);
    EXPECT_FALSE(entries[0].active || entries[1].active);
    EXPECT_EQ(find_active_voice_model(workspace_.root()), std::nullopt);
    mark("ggml-base.en");
    const auto active = find_active_voice_model(workspace_.root());
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->id, "ggml-base.en");
    EXPECT_EQ(active->file, folder() / "ggml-base.en.bin");
    // A marker holding just blanks reads the same as no marker.
    mark("   ");
    EXPECT_EQ(read_active_voice_model_id(workspace_.root()), std::nullopt);
}

TEST_F(VoiceModels, DeleteRemovesAnyFileOfTheNameAndItsMarker) {
    install("ggml-small.en.bin", 10);  // wrong size, still removed
    mark("ggml-small.en");
    auto entries = delete_local_voice_model(workspace_.root(), " ggml-small.en ");
    ASSERT_TRUE(entries.has_value()) << entries.error();
    EXPECT_FALSE(fs::exists(folder() / "ggml-small.en.bin"));
    EXPECT_FALSE(fs::exists(folder() / "active-model"));
    // Blanks around the id are forgiven, as in the call above, but its case is not.
    EXPECT_EQ(delete_local_voice_model(workspace_.root(), "GGML-BASE.EN").error(), "Unknown local voice model.");
    // Nothing there to delete is no error.
    EXPECT_TRUE(delete_local_voice_model(workspace_.root(), "ggml-base.en").has_value());
}

TEST_F(VoiceModels, PlantedLinkIsRemovedAsALink) {
    testing::TempFolder outside("orvel-voice-outside");
    const auto target = outside.path() / "precious.bin";
    std::ofstream(target) << "keep me";
    fs::create_directories(folder());
    fs::create_symlink(target, folder() / "ggml-base.en.bin");
    ASSERT_TRUE(delete_local_voice_model(workspace_.root(), "ggml-base.en").has_value());
    // symlink_status looks at the link itself. Following it would say whether the target exists,
    // not whether the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "ggml-base.en.bin")));
    std::ifstream kept(target);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(VoiceModels, CommandsRunBetweenTheGates) {
    EXPECT_TRUE(list_voice_models(*state_).error().starts_with("account_authority_denied: "));
    EXPECT_TRUE(download_voice_model(*state_).error().starts_with("account_authority_denied: "));
    sign_in();
    EXPECT_EQ(list_voice_models(*state_).value().size(), 2u);
    EXPECT_EQ(download_voice_model(*state_).error(), "Local STT is unavailable in this build; no model was downloaded.");
    EXPECT_FALSE(fs::exists(folder()));
    install("ggml-base.en.bin", 1);
    EXPECT_EQ(delete_voice_model(*state_, "ggml-base.en").value().size(), 2u);
    EXPECT_FALSE(fs::exists(folder() / "ggml-base.en.bin"));
    // A poisoned lock stops download and delete, each with the same message, while the list still
    // answers because it does not depend on that lock.
    state_->local_model_lock.poison();
    EXPECT_EQ(download_voice_model(*state_).error(), "Local voice-model update state is unavailable.");
    EXPECT_EQ(delete_voice_model(*state_, "ggml-base.en").error(), "Local voice-model update state is unavailable.");
    EXPECT_EQ(list_voice_models(*state_).value().size(), 2u);
}

}  // namespace
}  // namespace orvel
