// Ten-turn Quarn conversations through the browser shell of the real core against a loopback
// stand-in of the OpenAI API that answers at once: the time from sending execute_quarn_turn to
// the run's "run_finished" on the event stream, beside the provider round trip alone (the same
// streamed request posted straight to that server).
// Run from frontend/ after building the core, the fake account service and the strict provider stand-in:
//   npx vite-node tests/e2e/quarnTurnsBench.ts [conversations, default 5]
import { rmSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { ipc, openEventStream, runEvents, startSignedInQuarnCore } from "./quarn";

const conversations = Number(process.argv[2] ?? 5);
const turnsPerConversation = 10;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const setup = await startSignedInQuarnCore();
const events = await openEventStream(setup.core);
const turns: number[] = [];
const bare: number[] = [];
try {
  for (let c = 0; c < conversations; ++c) {
    const { conversationId } = await ipc(setup.core, "create_quarn_conversation", { input: { title: `Bench ${c}` } });
    for (let t = 0; t < turnsPerConversation; ++t) {
      const started = performance.now();
      const accepted = await ipc(setup.core, "execute_quarn_turn", {
        input: { requestId: `bench-${c}-${t}`, content: `Turn ${t}: tidy the notes, please.`, conversationId },
      });
      const finished = await runEvents(events, accepted.run.runId);
      turns.push(performance.now() - started);
      if (finished[finished.length - 1].outcome !== "completed") throw new Error(`turn ${c}/${t} ended ${JSON.stringify(finished.at(-1))}`);

      // The provider alone: the body the core just sent, posted again and read to its end.
      const body = JSON.stringify((await setup.provider.seen()).accepted.at(-1));
      const direct = performance.now();
      const response = await fetch(`${setup.provider.url}/v1/chat/completions`, {
        method: "POST",
        headers: { "content-type": "application/json", authorization: "Bearer bench" },
        body,
      });
      await response.text();
      bare.push(performance.now() - direct);
    }
  }
} finally {
  events.close();
  await setup.stop();
  rmSync(setup.core.folder, { recursive: true, force: true });
}
const turnMedian = median(turns);
const bareMedian = median(bare);
console.log(`turns: ${turns.length}`);
console.log(`execute_quarn_turn to run_finished, median: ${turnMedian.toFixed(2)} ms`);
console.log(`provider round trip alone, median: ${bareMedian.toFixed(2)} ms`);
console.log(`ratio: ${(turnMedian / bareMedian).toFixed(1)}x`);
