#pragma once
// The least durable work any agent loop must do, the baseline of the Quarn
// loop: the same provider client and the same fs.read tool, the history kept
// in memory and appended to, and per round one SQLite transaction (WAL) that
// appends the assistant message and its tool results. Nothing is sealed.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/json.h"
#include "core/result.h"
#include "quarn/provider/provider_chat_client.h"
#include "quarn/tools/quarn_builtin_tool_executor.h"

namespace orvel::bench {

struct ReferenceAgentLoop {
    std::filesystem::path database;
    int synchronous = 2;  // PRAGMA synchronous of the store it stands beside
    quarn::ProviderClientSettings client;
    quarn::ProviderToolDefinition tool;
    QuarnToolContext tools;
};

inline Status create_reference_agent_schema(const std::filesystem::path& database) {
    auto db = TRY(db::Connection::open(database));
    TRY(db.execute("PRAGMA journal_mode = WAL"));
    return db.execute(
        "CREATE TABLE IF NOT EXISTS reference_messages (id INTEGER PRIMARY KEY, run INTEGER NOT NULL, "
        "role TEXT NOT NULL, content TEXT, tool_calls TEXT, tool_call_id TEXT, created_at TEXT NOT NULL)");
}

// One run as a command would make it: open the database, store the user's
// message, then provider rounds until a text answer. Returns the rounds made.
inline Result<int> run_reference_agent_loop(const ReferenceAgentLoop& loop, std::int64_t run,
                                            std::string_view user_text) {
    auto db = TRY(db::Connection::open(loop.database));
    TRY(db.set_busy_timeout(5000));
    TRY(db.execute("PRAGMA journal_mode = WAL"));
    TRY(db.execute("PRAGMA synchronous = " + std::to_string(loop.synchronous)));
    auto append = [&](const quarn::ProviderChatMessage& message) -> Status {
        std::optional<std::string> calls;
        if (!message.tool_calls.empty()) {
            auto listed = nlohmann::json::array();
            for (const auto& call : message.tool_calls)
                listed.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
            calls = to_compact_json(listed);
        }
        return db.run("INSERT INTO reference_messages (run, role, content, tool_calls, tool_call_id, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
                      run, message.role, message.content, calls, message.tool_call_id);
    };

    quarn::ProviderChatRequest request;
    request.model = "gpt-bench";
    request.tool_definitions = {loop.tool};
    request.messages.push_back({"user", {}, std::string(user_text), std::nullopt});
    {
        auto transaction = TRY(db::Transaction::immediate(db));
        TRY(append(request.messages.back()));
        TRY(transaction.commit());
    }
    for (int round = 1;; ++round) {
        auto streamed = TRY(quarn::stream_provider_chat_completion(loop.client, request, [](std::string_view) {}));
        quarn::ProviderChatReply& reply = streamed.reply;
        const std::size_t first_new = request.messages.size();
        request.messages.push_back({"assistant", reply.tool_calls, reply.text, std::nullopt});
        for (const auto& call : reply.tool_calls) {
            auto executed = TRY(execute_builtin_quarn_tool(loop.tools, call.name, call.arguments));
            request.messages.push_back({"tool", {}, to_compact_json(executed.output), call.id});
        }
        auto transaction = TRY(db::Transaction::immediate(db));
        for (std::size_t i = first_new; i < request.messages.size(); ++i) TRY(append(request.messages[i]));
        TRY(transaction.commit());
        if (reply.tool_calls.empty()) return round;
    }
}

}  // namespace orvel::bench
