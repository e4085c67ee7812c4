#pragma once
// Documents as the Files screen writes them: the record it sends with its
// content hash (the core's own), and a save of one more revision.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "seasoned/seasoned_app.h"

namespace orvel::seasoned {

// A "note" document of `blocks` paragraphs; a later revision says so in its text.
Result<nlohmann::json> seasoned_document(const std::string& artifact_id, const std::string& title, int revision,
                                         int blocks, std::string_view created_at);

// The benchmark's own document saved once more through mutate_artifact_record
// (made at its first save), as the Files screen saves an edit; the write's answer.
Result<nlohmann::json> save_bench_document(SeasonedApp& app);
// The same through another way to the commands (the browser shell's route).
using CommandCaller = std::function<Result<nlohmann::json>(std::string_view command, const nlohmann::json& arguments)>;
Result<nlohmann::json> save_bench_document(const CommandCaller& call);

}  // namespace orvel::seasoned
