// A start of the browser shell after the app was stopped (TERM) while a planning answer streamed
// in, beside a plain start of the same workspace in the same run: each from the process's start
// to its ready line. Prints "restart_after_stop<TAB>seconds" and "start_plain<TAB>seconds" (the
// medians) for scripts/bench, and every figure on stderr.
//   npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/restartAfterStop.ts -- --folder DIR [--runs 5]
// DIR is a folder as tests/e2e/core.ts lays one out (workspace/ with its keyring beside it),
// signed in with an OpenAI key, as orvel-seasoned-workspace makes one; the model is a loopback
// stand-in started here whose answer never ends. bench/restart_after_stop.sh runs it.
import { launchChromium } from "../browser/harness";
import { startCore, stopCore } from "../e2e/core";
import { startModelStandIn } from "./livePage";

function option(name: string, fallback: string): string {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

const folder = option("folder", "");
if (!folder) throw new Error("--folder is required");
const runs = Number(option("runs", "5"));
// Pieces every 100 ms for longer than any run: the answer is still streaming at the stop.
const endless = { pieces: Array.from({ length: 200_000 }, (_, index) => `w${index} `), pieceMs: 100 };
const streamedLimitMs = 60_000;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

const model = await startModelStandIn(() => endless);
const environment = { ORVEL_OPENAI_BASE_URL: model.url };
const browser = await launchChromium();
const plain: number[] = [];
const afterStop: number[] = [];
try {
  for (let run = 0; run < runs; run++) {
    let began = performance.now();
    let core = await startCore(environment, { folder, port: null });
    plain.push(performance.now() - began);
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(core.url);
    await page.locator('[data-nav-key="Pellion"]').click();
    const field = page.getByLabel("Message Pellion");
    await field.waitFor();
    await field.fill("Plan a rollout that takes all day");
    await field.press("Enter");
    // The stop comes once the answer has streamed for a while.
    await page.locator(".pellion-stream .pellion-message-assistant", { hasText: "w20 " }).last().waitFor({ timeout: streamedLimitMs });
    await context.close();
    if ((await stopCore(core)) === "timeout") throw new Error("the app did not end after TERM");
    began = performance.now();
    core = await startCore(environment, { folder, port: null });
    afterStop.push(performance.now() - began);
    await stopCore(core);
  }
} finally {
  await browser.close();
  await model.close();
}
const ms = (values: number[]) => values.map((value) => value.toFixed(0)).join(" ");
console.error(`start after a stop mid-answer: median ${median(afterStop).toFixed(0)} ms (${ms(afterStop)}); plain start: median ${median(plain).toFixed(0)} ms (${ms(plain)})`);
console.log(`restart_after_stop\t${(median(afterStop) / 1000).toFixed(6)}`);
console.log(`start_plain\t${(median(plain) / 1000).toFixed(6)}`);
