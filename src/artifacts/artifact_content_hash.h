#pragma once
// The content hash of an artifact: SHA-256 of the canonical text of its mutable
// content (kind, title, project, tags, document type, blocks, provenance,
// authoring agent, local path, blob and tombstone). Identity, owner, revision,
// timestamps and conflict state are left out, so the same content hashes the
// same on every device and bookkeeping changes keep the hash.
#include <string>

#include <nlohmann/json.hpp>

#include "artifacts/artifact_record.h"
#include "core/result.h"

namespace orvel::artifacts {

// The eleven-member object that is hashed.
nlohmann::json artifact_content_object(const ArtifactRecord& record);

// 64 lower-case hexadecimal digits. The text is the system's one canonical
// JSON form, whose float exponents carry a sign ("1e+16"); a metadata float
// outside the plain range therefore hashes with that sign.
Result<std::string> compute_artifact_content_hash(const ArtifactRecord& record);

}  // namespace orvel::artifacts
