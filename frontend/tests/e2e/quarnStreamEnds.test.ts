import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { existsSync, rmSync } from "node:fs";
import { binary, binaryMissing, fakeAccountService, required, streamedPieces, strictProviderServer, type StrictProviderReply } from "./core";
import { describeRunInNetworkNamespace, insideNetworkNamespace } from "./pellion";
import { patience } from "../patience";
import { ipc, openEventStream, runEvents, startSignedInQuarnCore, type EventStream, type QuarnSetup } from "./quarn";

// A Quarn run whose provider stream ends early, in each way a provider's does, against the
// strict stand-in of the OpenAI API through the app's shell: how the run ends, what its events
// told, what the conversation keeps, and what the next run's request carries of it. Inside a
// network namespace of its own, so nothing leaves the computer.

const cutOffMark = "[This reply was cut off before its end.]";
// How long a begun stream may stay silent here before the core gives the attempt up: longer than
// any test waits, so a silent stream ends only as the user ends it. (The planning test reads the
// silence running out, through the same provider client.)
const idleSeconds = 1800;

const words = (tag: string, count: number) => Array.from({ length: count }, (_, index) => `${tag}${String(index).padStart(3, "0")}`).join(" ");
const firstPieces = (text: string, count: number) => streamedPieces(text).slice(0, count).join("");

interface Ending {
  name: string;
  answers: StrictProviderReply[];
  outcome: string;
  // The assistant message the conversation keeps.
  kept: string;
  // Whether each request the run made streamed.
  streamed: boolean[];
  // The run's events told the stream was given up and the answer sent whole in its place.
  fellBack: boolean;
}

const closedText = words("c", 40);
const brokenSecond = `Asked again, the model answers otherwise: ${words("s", 6)}`;
const lengthAnswer = words("l", 40);
const endings: Ending[] = [
  {
    name: "a body that ends with no end said is asked again without streaming, and that answer completes the run",
    answers: [{ text: closedText, end: "closed", piecesBeforeEnd: 3 }, { text: closedText }],
    outcome: "completed",
    kept: closedText,
    streamed: [true, false],
    fellBack: true,
  },
  {
    name: "a broken chunked body is asked again without streaming, and a different second answer is the run's",
    answers: [{ text: words("b", 40), end: "broken", piecesBeforeEnd: 3 }, { text: brokenSecond }],
    outcome: "completed",
    kept: brokenSecond,
    streamed: [true, false],
    fellBack: true,
  },
  {
    name: "an answer stopped at the length limit fails the run, kept as far as it came and marked",
    answers: [{ text: lengthAnswer, end: "length", piecesBeforeEnd: 3 }],
    outcome: "failed",
    kept: `${firstPieces(lengthAnswer, 3).trimEnd()}\n\n${cutOffMark}`,
    streamed: [true],
    fellBack: false,
  },
];

const assistantTexts = (detail: any): string[] => detail.messages.filter((message: any) => message.role === "assistant").map((message: any) => message.content);
const assistantSent = (body: any): string[] => body.messages.filter((message: any) => message.role === "assistant").map((message: any) => message.content);

if (!insideNetworkNamespace) {
  const missing = binaryMissing ? `the core binary ${binary} does not exist` : !existsSync(strictProviderServer) ? `${strictProviderServer} does not exist` : "";
  describeRunInNetworkNamespace("a Quarn run whose stream ends early", "tests/e2e/quarnStreamEnds.test.ts", missing, required, { ORVEL_E2E_BINARY: binary });
} else {
  describe("a Quarn run whose stream ends early", () => {
    let setup: QuarnSetup | undefined;
    let events: EventStream | undefined;

    beforeAll(async () => {
      expect(existsSync(fakeAccountService), `${fakeAccountService} should be built beside the core`).toBe(true);
      setup = await startSignedInQuarnCore({ ORVEL_QUARN_PROVIDER_STREAM_IDLE_SECONDS: String(idleSeconds) });
      events = await openEventStream(setup.core);
    });

    afterAll(async () => {
      events?.close();
      if (!setup) return;
      expect((await setup.provider.seen()).refusals).toEqual([]);
      const ended = await setup.stop();
      rmSync(setup.core.folder, { recursive: true, force: true });
      expect(ended, `the core's stderr:\n${setup.core.stderr()}`).toEqual({ code: 0, signal: null });
    });

    const accepted = async () => (await setup!.provider.seen()).accepted;

    it("ends each run as its answer truly ended, keeps it so, and sends it on so", async () => {
      const { core, provider } = setup!;
      const conversationId = (await ipc(core, "create_quarn_conversation", { input: { title: "Stream ends" } })).conversationId;
      for (const [index, ending] of endings.entries()) {
        const asked = (await accepted()).length;
        for (const answer of ending.answers) await provider.script(answer);
        const run = await ipc(core, "execute_quarn_turn", { input: { requestId: `stream-ends-${index}`, content: `Plan: ${ending.name}`, conversationId } });
        const told = await runEvents(events!, run.run.runId);
        expect(told.at(-1).outcome, `${ending.name}: ${JSON.stringify(told)}`).toBe(ending.outcome);
        expect(told.some((event) => event.type === "status" && event.phase === "stream_fallback"), ending.name).toBe(ending.fellBack);
        // What the events left the user reading: the whole answer sent in place of the pieces.
        if (ending.fellBack) expect(told.filter((event) => event.type === "assistant_draft").at(-1)?.text, ending.name).toBe(ending.kept);
        const detail = await ipc(core, "read_quarn_conversation", { conversationId });
        expect(assistantTexts(detail).at(-1), ending.name).toBe(ending.kept);
        expect(detail.runs.at(-1).status, ending.name).toBe(ending.outcome);
        expect((await accepted()).slice(asked).map((body) => body.stream === true), ending.name).toEqual(ending.streamed);
      }

      // The next run's request carries each earlier answer as the conversation keeps it: the
      // part cut off at the length limit marked, nothing of the broken part the second answer
      // replaced.
      await provider.script({ text: "Summed up." });
      const next = await ipc(core, "execute_quarn_turn", { input: { requestId: "stream-ends-next", content: "Sum it up", conversationId } });
      expect((await runEvents(events!, next.run.runId)).at(-1).outcome).toBe("completed");
      const sent = (await accepted()).at(-1);
      expect(assistantSent(sent)).toEqual(endings.map((ending) => ending.kept));
      expect(JSON.stringify(sent)).not.toContain("b000");
    });

    it("cancels a run whose stream went silent at once, and asks nothing again", async () => {
      const { core, provider } = setup!;
      const conversationId = (await ipc(core, "create_quarn_conversation", { input: { title: "Silent stream" } })).conversationId;
      const asked = (await accepted()).length;
      const silent = words("q", 40);
      await provider.script({ text: silent, end: "silent", piecesBeforeEnd: 3 });
      const run = await ipc(core, "execute_quarn_turn", { input: { requestId: "silent-cancelled", content: "Plan something the provider goes quiet on", conversationId } });
      const runId = run.run.runId;
      // Cancelled once the stand-in has answered with its pieces, which the run holds until
      // more comes or the call ends.
      await expect.poll(async () => (await accepted()).length).toBe(asked + 1);
      expect((await ipc(core, "cancel_quarn_run", { runId })).status).toBe("cancelling");
      const told = await runEvents(events!, runId, ["run_finished"], patience);
      expect(told.at(-1).outcome, JSON.stringify(told)).toBe("cancelled");
      expect(told.some((event) => event.type === "status" && event.phase === "stream_fallback")).toBe(false);
      const detail = await ipc(core, "read_quarn_conversation", { conversationId });
      expect(detail.runs.at(-1).status).toBe("cancelled");
      // Nothing of the part is kept as an answer it never was.
      expect(assistantTexts(detail).filter((text) => !text.endsWith(cutOffMark)), JSON.stringify(detail.messages)).toEqual([]);

      // The cancel ended the call: no request went again without streaming.
      expect((await accepted()).slice(asked).map((body) => body.stream === true)).toEqual([true]);
    });
  });
}
