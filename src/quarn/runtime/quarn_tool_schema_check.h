#pragma once
// The top-level check of a tool call's arguments against the small subset of
// its registry schema the run loop enforces: object shape, unknown and missing
// properties, JSON types and allowed values. Bounds are the tools' own.
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace orvel {

// The first violation's message, in the order: object, unsupported property,
// missing property, then each argument's type and allowed values.
Status check_tool_arguments_against_schema(const nlohmann::json& schema, const nlohmann::json& arguments);

}  // namespace orvel
