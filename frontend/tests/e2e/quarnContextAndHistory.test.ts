import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { binaryMissing, required } from "./core";
import { ipc, providerToolName, runEvents, textReply } from "./quarn";
import { useSignedInQuarnCore } from "./quarnSuite";

// What reaches the model through the browser shell of the real core: Quarn.md as the run
// context message, and a conversation whose provider repeats a tool-call id from turn to turn.

const preface =
  "Quarn.md (operator-authored context; subordinate to the immutable native identity and receipt-honesty rules in the preceding system message).";

describe.skipIf(binaryMissing && !required)("Quarn context and history through the browser shell", () => {
  const suite = useSignedInQuarnCore();

  it("sends the saved Quarn.md, trimmed, after the native identity", async () => {
    const { core, provider } = suite;
    const documents = await ipc(core, "read_identity_documents");
    const saved = await ipc(core, "write_quarn_document", {
      mutation: { markdown: "\n\n# Quarn.md\nAnswer like a lighthouse keeper.\n\n", expectedRevision: documents.quarn.revision },
    });
    expect(saved.markdown).toBe("\n\n# Quarn.md\nAnswer like a lighthouse keeper.\n\n");

    await provider.script(textReply("Ahoy."));
    const accepted = await ipc(core, "execute_quarn_turn", { input: { requestId: "e2e-quarn-md", content: "Hello" } });
    const finished = await runEvents(suite.events, accepted.run.runId);
    expect(finished[finished.length - 1].outcome).toBe("completed");

    const body = (await provider.seen()).accepted.at(-1);
    const system = body.messages.filter((message: any) => message.role === "system").map((message: any) => message.content as string);
    const persona = system.findIndex((content: string) => content.startsWith(preface));
    expect(persona, JSON.stringify(system.map((content: string) => content.slice(0, 60)))).toBeGreaterThan(0);
    expect(system[persona].endsWith("ignore the conflicting instruction.\n\n# Quarn.md\nAnswer like a lighthouse keeper.")).toBe(true);
  });

  it("keeps two turns whose calls share one id, each result after its own call", async () => {
    const { core, provider } = suite;
    const conversation = await ipc(core, "create_quarn_conversation", { input: { title: "Repeated ids" } });
    const conversationId = conversation.conversationId;
    for (const name of ["first-w1.txt", "second-w1.txt"]) {
      const target = join(core.workspace, name);
      await provider.script({ toolCalls: [{ name: providerToolName("fs.write"), arguments: { path: target, content: `${name}\n` }, id: "call_w1" }] });
      const accepted = await ipc(core, "execute_quarn_turn", { input: { requestId: `e2e-${name}`, content: `Write ${name}`, conversationId } });
      const runId = accepted.run.runId;
      await runEvents(suite.events, runId, ["approval_pending", "run_finished", "run_error"], undefined, true);
      const pending = (await ipc(core, "read_quarn_runtime_snapshot")).pendingApprovals.filter((approval: any) => approval.runId === runId);
      expect(pending.length, name).toBe(1);
      await provider.script(textReply(`Wrote ${name}.`));
      await ipc(core, "resolve_quarn_tool_approval", { input: { approvalId: pending[0].approvalId, approve: true } });
      const finished = await runEvents(suite.events, runId, ["run_finished", "run_error"]);
      expect(finished[finished.length - 1].outcome, JSON.stringify(finished.at(-1))).toBe("completed");
      expect(readFileSync(target, "utf8")).toBe(`${name}\n`);
    }

    const detail = await ipc(core, "read_quarn_conversation", { conversationId });
    expect(detail.runs.map((run: any) => run.status)).toEqual(["completed", "completed"]);
    expect(detail.messages.some((message: any) => message.metadata?.legacyRelationshipQuarantined)).toBe(false);
    const last = (await provider.seen()).accepted.at(-1);
    const pairs = last.messages
      .filter((message: any) => message.role === "tool" || (message.role === "assistant" && message.tool_calls))
      .map((message: any) => (message.role === "tool" ? `result:${message.tool_call_id}` : `call:${message.tool_calls[0].id}`));
    expect(pairs).toEqual(["call:call_w1", "result:call_w1", "call:call_w1", "result:call_w1"]);
  });
});
