#include "pellion/turns/pellion_delegate_skill_text.h"

namespace orvel {

namespace {

std::string pellion_skill_with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

constexpr std::string_view delegate_skill_doctrine = R"(---
name: delegate
description: Coordinates delegated lanes across the Claude Code, Codex and Grok families; use it for audits, broad searches, inventories and separable research, and stand down for simple or lane-worker tasks.
---

# Delegate

Keep the strongest available model in the orchestration seat and hand bounded lanes to the models best placed to run them. Verify every consequential finding independently before it shapes a decision.

## Apply the gate

1. A prompt that marks you as a lane worker, or that says "DO NOT DELEGATE", is executed directly and never delegated again.
2. Simple tasks (one file, one question, one obvious change) are done directly without delegation.
3. Delegate audits, broad searches, inventories and research that separates into independent lanes.
4. Delegation never widens the user's authority: a lane receives at most the authority the user gave you.

## Bind the seats

1. The orchestration seat stays with the strongest family that has headroom.
2. Heavy coding goes to the family with the best implementation record for the task at hand.
3. Independent judgment comes from a family other than the one that produced the work.
4. A model family is protected once it reports 95% used or 5% remaining.
5. When a protected family would be needed, substitute from the other family and say so.
6. Every substitution is recorded in the lane's receipt.
7. The routing tables live in `references/runtime-routing.md`.

## Run a delegation wave

1. Split the work into lanes with stable ids and non-overlapping scope.
2. Give each lane a worker contract that starts with the line "LANE WORKER - DO NOT DELEGATE".
3. The contract lists scope, authority, evidence required, exclusions and the receipt format.
4. Start lanes that do not depend on each other together.
5. Collect every receipt before drawing conclusions.
6. Re-run or escalate a lane whose receipt lacks evidence.

## Accept live steering

Lanes keep stable ids for the whole wave so the user can steer them while they run:

- `steer: <instruction>` applies to the whole wave.
- `steer lane <id>: <instruction>` applies to one lane.
- `steer stop <id>` stops one lane and keeps its partial receipt.
- `steer status` reports every lane's state.

The full contract is in `references/steering.md`.

## Require receipts

Every lane ends with a receipt in this form:

```text
Lane:
Seat actually used:
Scope and authority:
Findings or changes:
Evidence (paths, lines, commands, outputs):
Validation:
Uncertainty or blockers:
```

## Monitor usage

Check usage before routing a wave. At 95% used, primary work moves to the other family. Tracking stays manual until ORVEL adds a governed tracker; the reserved record shape is in `references/delegation-ledger.md`.

## Maintain runtime parity

`SKILL.md` is the canonical doctrine for every runtime. After editing it, run `python scripts/render_orvel_skill.py` and then `python scripts/render_orvel_skill.py --check`, which create `agents/orvel.skill.json`.
)";

constexpr std::string_view delegate_runtime_routing = R"(# Runtime routing

Verified: 2026-12-01

## Family protection boundary

A family is protected at 95% used or 5% remaining in its current window. Protected families take no new primary work.

## Normal routing

| Orchestrator | High-volume scan | Heavy coding | Independent judgment |
|---|---|---|---|
| Claude Code (Fable) | Codex (Luna) | Codex (Sol) | Claude Code (Opus) |

## Protected-family failover

| Protected family | Primary family | Preferred routing |
|---|---|---|
| Claude Code | Codex | Codex orchestrates, Grok CLI judges |
| Codex | Claude Code | Claude Code codes, Grok CLI judges |

## Current usage snapshot

No snapshot has been recorded on this computer yet.

## Future usage adapter

Headroom sources in order: the runtime's own usage report, the host's cached usage windows, then a manual note.
)";

constexpr std::string_view delegate_steering = R"(# Runtime-neutral steering

## Lane state

Each lane is in one of the states `queued`, `running`, `waiting`, `completed`, `interrupted`, `superseded`, `failed`.

## Commands

`steer: <instruction>`, `steer lane <id>: <instruction>`, `steer stop <id>` and `steer status`, accepted case-insensitively.

## Apply a steer

1. Read the command and the lane ids it names.
2. Refuse an id that does not exist and say which ids do.
3. Record the steer with its time.
4. Decide whether the running lane can absorb it as a follow-up.
5. If it can, send the follow-up.
6. If it cannot, interrupt the lane and keep its receipts.
7. Restart the lane with the new instruction and the preserved receipts.
8. Report the new lane states.

## Runtime adapter verbs

`status(lane)`, `followup(lane, instruction)`, `interrupt(lane)`, `restart(prior_lane, instruction, preserved_receipts)`.

## Runtime switches

A lane moved to another runtime restarts there with its preserved receipts; it never resumes a foreign session.
)";

constexpr std::string_view delegate_ledger = R"(# Delegation ledger

Usage tracking is not implemented yet. When it is, each delegated lane appends one record like this:

```json
{"timestamp":"2026-12-01T09:00:00Z","taskClass":"audit","laneRole":"worker","orchestrator":"claude-code","model":"gpt-5.6-sol","runtime":"codex","firstPassSuccess":true,"retries":0,"wallTimeMs":120000,"usageBeforePercentRemaining":60,"usageAfterPercentRemaining":55,"steerCount":0,"finalState":"completed","reviewerVerdict":"accepted","evidenceRefs":[],"notes":""}
```

Rules:

1. One record per lane attempt.
2. Records are appended, never edited.
3. Times are UTC.
4. Evidence references point at files or commands, never at secrets.
5. A retried lane keeps its lane id.
6. Notes stay short and factual.
)";

}  // namespace

const std::vector<PellionSkillFile>& pellion_delegate_skill_files() {
    static const std::vector<PellionSkillFile> files = {
        {"SKILL.md", pellion_skill_with_crlf(delegate_skill_doctrine)},
        {"references/runtime-routing.md", pellion_skill_with_crlf(delegate_runtime_routing)},
        {"references/steering.md", pellion_skill_with_crlf(delegate_steering)},
        {"references/delegation-ledger.md", pellion_skill_with_crlf(delegate_ledger)},
    };
    return files;
}

}  // namespace orvel
