/*
 * Connects the plan commands to the plan store. The store calls run inside a callback that
 * receives the workspace database and the account authority, and the account is taken from that
 * authority, never from the parameters. Listing and fetching go through the reading variant of the
 * helper, while commands that change a plan use the other one.
 */
#include "commands/plans/plan_commands.h"

#include "commands/signed_in_account_frame.h"
#include "plans/plan_pick_up.h"
#include "plans/plans_store.h"

namespace orvel {
namespace {

CommandValue plan_value(const Plan& plan) { return CommandValue::json_text(Plan_serialize(plan)); }

}  // namespace

Result<CommandValue> plans_list_command(const CommandContext&, DecodedParameters&) {
    return for_signed_in_account_reading([](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
        const auto plans = TRY(list_plans(db, authority.active_account_ref));
        // Joins the serialized plans by hand, with a comma before each one but the first: no plans
        // give "[]", two give "[a,b]".
        std::string out = "[";
        for (std::size_t i = 0; i < plans.size(); ++i) out += (i ? "," : "") + Plan_serialize(plans[i]);
        return CommandValue::json_text(out + "]");
    });
}

Result<CommandValue> plans_get_command(const CommandContext&, DecodedParameters& parameters) {
    const auto plan_id = parameters.value(0).get<std::string>();
    return for_signed_in_account_reading([&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
        const auto plan = TRY(read_plan(db, authority.active_account_ref, plan_id));
        // A plan that is not found is a success with an empty value, not an error.
        if (!plan) return CommandValue();
        return plan_value(*plan);
    });
}

Result<CommandValue> plans_save_command(const CommandContext&, DecodedParameters& parameters) {
    // A reference into the parameters, captured by reference again below, so the callback has to
    // run before this function returns.
    const auto& plan = parameters.record<Plan>(0);
    return for_signed_in_account([&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
        // Answers the plan the store returned rather than the one sent in.
        return plan_value(TRY(save_plan(db, authority.active_account_ref, plan)));
    });
}

Result<CommandValue> plans_delete_command(const CommandContext&, DecodedParameters& parameters) {
    const auto plan_id = parameters.value(0).get<std::string>();
    return for_signed_in_account([&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
        TRY(delete_plan(db, authority.active_account_ref, plan_id));
        return CommandValue();
    });
}

Result<CommandValue> plans_mark_picked_up_command(const CommandContext&, DecodedParameters& parameters) {
    const auto plan_id = parameters.value(0).get<std::string>();
    const auto session_id = parameters.value(1).get<std::string>();
    return for_signed_in_account([&](WorkspaceDatabase& db, const AccountAuthority& authority) -> Result<CommandValue> {
        return plan_value(TRY(mark_plan_picked_up(db, authority.active_account_ref, plan_id, session_id)));
    });
}

}  // namespace orvel
