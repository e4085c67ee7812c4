import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { binaryMissing, fakeAccountService, required } from "./core";
import { ipc, openEventStream, runEvents, startSignedInQuarnCore, textReply, toolCallReply, type EventStream, type QuarnSetup } from "./quarn";

// Quarn turns through the browser shell of the real core: a signed-in account, an OpenAI key
// saved against the strict stand-in of the OpenAI API, the run's events read from the shell's
// event stream.

describe.skipIf(binaryMissing && !required)("Quarn turns through the browser shell", () => {
  let setup: QuarnSetup;
  let events: EventStream;

  beforeAll(async () => {
    expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
    setup = await startSignedInQuarnCore();
    events = await openEventStream(setup.core);
  });

  afterAll(async () => {
    events?.close();
    if (!setup) return;
    // The stand-in refuses what the OpenAI API refuses; nothing the core sent was refused.
    expect((await setup.provider.seen()).refusals).toEqual([]);
    const ended = await setup.stop();
    rmSync(setup.core.folder, { recursive: true, force: true });
    expect(ended, `the core's stderr:\n${setup.core.stderr()}`).toEqual({ code: 0, signal: null });
  });

  it("runs a turn to the assistant's text, and the same request id starts nothing", async () => {
    const { core, provider } = setup;
    const conversation = await ipc(core, "create_quarn_conversation", { input: { title: "End to end" } });
    const conversationId = conversation.conversationId;
    expect(typeof conversationId).toBe("string");

    await provider.script(textReply("Hello from the loopback model."));
    const input = { requestId: "e2e-request-1", content: "Say hello", conversationId };
    const accepted = await ipc(core, "execute_quarn_turn", { input });
    expect(accepted.run.status).toBe("queued");
    const runId = accepted.run.runId;

    const types = (await runEvents(events, runId)).map((event) => event.type);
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
    await new Promise((done) => setTimeout(done, 300));
    expect((await provider.seen()).accepted.length).toBe(requestsBefore);
    expect((await ipc(core, "read_quarn_conversation", { conversationId })).runs.length).toBe(1);
  });

  it("holds fs.write for the approval and writes the file once when approved", async () => {
    const { core, provider } = setup;
    const target = join(core.workspace, "e2e-note.txt");
    await provider.script(toolCallReply("fs.write", { path: target, content: "written through the approval\n" }));
    const accepted = await ipc(core, "execute_quarn_turn", { input: { requestId: "e2e-write", content: "Write the note" } });
    const runId = accepted.run.runId;
    await runEvents(events, runId, ["approval_pending", "run_finished"], 30_000, true);
    const snapshot = await ipc(core, "read_quarn_runtime_snapshot");
    const pending = snapshot.pendingApprovals.filter((approval: any) => approval.runId === runId);
    expect(pending.length).toBe(1);
    expect(existsSync(target)).toBe(false);

    await provider.script(textReply("The note is written."));
    await ipc(core, "resolve_quarn_tool_approval", { input: { approvalId: pending[0].approvalId, approve: true } });
    const finished = await runEvents(events, runId);
    expect(finished[finished.length - 1].outcome).toBe("completed");
    expect(readFileSync(target, "utf8")).toBe("written through the approval\n");
    // shell.exec is off for a new account.
    const shell = (await ipc(core, "read_quarn_runtime_snapshot")).toolPermissions.find((tool: any) => tool.toolId === "shell.exec");
    expect(shell?.enabled).toBe(false);
  });
});
