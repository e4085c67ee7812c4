#pragma once
// What the artifact benchmarks share: a shell that drops what the commands
// emit, a document as a user keeps them, and account 42 signed in as a sign-in
// leaves it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "account/account_session.h"
#include "account/account_state.h"
#include "artifacts/artifact_content_hash.h"
#include "artifacts/artifact_record.h"
#include "platform/credential_store.h"
#include "platform/shell/command_shell.h"
#include "signed_in_workspace.h"

namespace orvel::bench {

class NullEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

class NullShell : public CommandShell {
public:
    EventSink& events() override { return events_; }
    Status restart_application() override { return {}; }

private:
    NullEvents events_;
};

// A title and four paragraphs; two of three in a project, each updated a minute after the one before.
inline artifacts::ArtifactRecord bench_document(int index) {
    artifacts::ArtifactRecord record;
    char id[48];
    std::snprintf(id, sizeof id, "document.orvel.%032d", index);
    record.artifact_id = id;
    record.owner_account_ref = "account.42";
    record.kind = artifacts::ArtifactKind::document;
    record.title = "Note " + std::to_string(index);
    if (index % 3) record.project_id = "project.home";
    record.document_type = "note";
    for (int block = 0; block < 4; ++block)
        record.blocks.push_back({id + std::string(".block.") + std::to_string(block), "paragraph",
                                 std::string(480, static_cast<char>('a' + block)), false, {}});
    record.provenance.source_kind = "user";
    record.provenance.metadata = nlohmann::json{{"createdOn", "desktop"}};
    record.revision = 1;
    record.created_at = "2026-01-01T00:00:00.000Z";
    char updated[32];
    std::snprintf(updated, sizeof updated, "2026-05-%02dT%02d:%02d:00.000Z", 1 + index / 1440 % 28, index / 60 % 24,
                  index % 60);
    record.updated_at = updated;
    record.content_hash = artifacts::compute_artifact_content_hash(record).value();
    return record;
}

// A fresh workspace under a new temporary folder, account 42 signed in with the
// session credential named, as the artifact commands find it after a sign-in.
inline std::filesystem::path session_signed_in_workspace(std::string_view name,
                                                         std::shared_ptr<platform::CredentialStore> credentials) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    const std::filesystem::path root = mkdtemp(pattern.data());
    auto db = open_signed_in_workspace(root, std::move(credentials));
    auto signed_in = default_account_state();
    signed_in.account_id = 42;
    signed_in.signed_in = true;
    signed_in.status = "signed_in";
    signed_in.session_credential_id = std::string(kAccountSessionUser);
    if (!write_account_state(db, signed_in) || !sync_account_authority_from_state(db)) std::abort();
    return root;
}

}  // namespace orvel::bench
