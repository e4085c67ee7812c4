import { describe, expect, it } from "vitest";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { binaryMissing, required } from "./core";
import { ipc, runEvents, textReply, toolCallReply } from "./quarn";
import { useSignedInQuarnCore } from "./quarnSuite";

// Quarn turns through the browser shell of the real core: a signed-in account, an OpenAI key
// saved against the strict stand-in of the OpenAI API, the run's events read from the shell's
// event stream.

describe.skipIf(binaryMissing && !required)("Quarn turns through the browser shell", () => {
  const suite = useSignedInQuarnCore();

  it("runs a turn to the assistant's text, and the same request id starts nothing", async () => {
    const { core, provider } = suite;
    const conversation = await ipc(core, "create_quarn_conversation", { input: { title: "End to end" } });
    const conversationId = conversation.conversationId;
    expect(typeof conversationId).toBe("string");

    await provider.script(textReply("Hello from the loopback model."));
    const input = { requestId: "e2e-request-1", content: "Say hello", conversationId };
    const accepted = await ipc(core, "execute_quarn_turn", { input });
    expect(accepted.run.status).toBe("queued");
    const runId = accepted.run.runId;

    const types = (await runEvents(suite.events, runId)).map((event) => event.type);
    expect(types[0]).toBe("run_started");
    expect(types[types.length - 1]).toBe("run_finished");
    expect(types).toContain("iteration_started");
    expect(types.indexOf("iteration_started")).toBeGreaterThan(0);

    const detail = await ipc(core, "read_quarn_conversation", { conversationId });
    const assistant = detail.messages.filter((message: any) => message.role === "assistant");
    expect(assistant.map((message: any) => message.content)).toEqual(["Hello from the loopback model."]);
    expect(detail.runs.map((run: any) => run.status)).toEqual(["completed"]);

    // The same request id answers the stored run and starts no second one.
    const requestsBefore = (await provider.seen()).accepted.length;
    const again = await ipc(core, "execute_quarn_turn", { input });
    expect(again.run.runId).toBe(runId);
    expect(again.run.status).toBe("completed");
    // A second run would be stored before the answer, and only a run asks the model.
    expect((await ipc(core, "read_quarn_conversation", { conversationId })).runs.length).toBe(1);
    expect((await provider.seen()).accepted.length).toBe(requestsBefore);
  });

  it("holds fs.write for the approval and writes the file once when approved", async () => {
    const { core, provider } = suite;
    const target = join(core.workspace, "e2e-note.txt");
    await provider.script(toolCallReply("fs.write", { path: target, content: "written through the approval\n" }));
    const accepted = await ipc(core, "execute_quarn_turn", { input: { requestId: "e2e-write", content: "Write the note" } });
    const runId = accepted.run.runId;
    await runEvents(suite.events, runId, ["approval_pending", "run_finished"], undefined, true);
    const snapshot = await ipc(core, "read_quarn_runtime_snapshot");
    const pending = snapshot.pendingApprovals.filter((approval: any) => approval.runId === runId);
    expect(pending.length).toBe(1);
    expect(existsSync(target)).toBe(false);

    await provider.script(textReply("The note is written."));
    await ipc(core, "resolve_quarn_tool_approval", { input: { approvalId: pending[0].approvalId, approve: true } });
    const finished = await runEvents(suite.events, runId);
    expect(finished[finished.length - 1].outcome).toBe("completed");
    expect(readFileSync(target, "utf8")).toBe("written through the approval\n");
    // shell.exec is off for a new account.
    const shell = (await ipc(core, "read_quarn_runtime_snapshot")).toolPermissions.find((tool: any) => tool.toolId === "shell.exec");
    expect(shell?.enabled).toBe(false);
  });
});
