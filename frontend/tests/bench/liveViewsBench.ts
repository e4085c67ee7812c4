// The live views on long histories beside empty ones, in one run against the real core in its
// browser shell, headless Chromium: each view opened on its history, then fed as it is live:
//   Coding: a 600-piece answer streamed through the real Claude Code from the loopback model
//     server, into a thread of 200 finished turns read back to its first turn (empty: a new thread),
//     and of 1,000 ("coding_1000"), also with the page on one processor ("coding_one_core": empty and
//     1,000 turns);
//   Messages: 60 pushes 0.3 s apart from a paired phone over the LAN proxy into an open
//     conversation of 300 messages (empty: of 1);
//   Automations: Run now on one of 200 schedules, to its run's end (empty: of 2);
//   the orb: a spoken turn (Chromium's fake microphone) into a Quarn conversation of 300
//     messages, its answer streamed over about 5 s by the loopback model (empty: a new one),
//     on a core of its own; also the core's CPU over the turn and the commands the page made.
//   the planning chat: a 1,350-piece answer streamed by the loopback model behind the connected
//     provider (short: an answer of 30 pieces), on a core of its own, with the page's Chromium on
//     every processor and again on one ("planning_one_core").
// In the page, from the feed's start until what it brings shows: a 50 ms timer's longest
// lateness, the longest long task and the long tasks' total. The run fails when what is shown
// is wrong: the answer shown once, the pushes each once and in order, the run's end shown.
// Prints "<view>_<empty|long>_<longest_pause|longest_task|long_tasks>\t<seconds>" (the orb's
// also "_core_cpu", and "_polls" and "_whole_reads" as counts), the medians
// of the runs, and each run's figures on stderr. Everything runs inside a network and mount
// namespace of its own with only loopback up, where the LAN proxy's name and CA hold.
// Run from frontend/ after building the core with this front end and the test fixtures:
//   npx vite-node --config tests/e2e/outsideVitest.config.ts tests/bench/liveViewsBench.ts [--runs N]
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { countRecorderSlices, launchChromium } from "../browser/harness";
import { spokenWav } from "../browser/spokenAudio";
import { ipc, sqlite, startAccountService, startCore, startStrictProvider, stopAccountService, stopCore, stopStrictProvider, type RunningAccountService, type RunningCore, type RunningStrictProvider } from "../e2e/core";
import { startElevenLabsStandIn, type ElevenLabsStandIn } from "../e2e/elevenLabsStandIn";
import { LanPhone, lanPhoneEnvironment, lanPrelude, makeLanPki, missingLanTools, PhoneClient, pkiVariable, startTlsProxy, stopTlsProxy, type TlsProxy } from "../e2e/lanPhone";
import { claudeEnvironment, claudeInstalled, startAnthropicStub, type AnthropicStub } from "../e2e/pellion";
import { openEventStream, runEvents, textReply, type EventStream } from "../e2e/quarn";
import { codingRun, coreCpu, median, nav, openPage, pieceMs, pieces, printProfile, seedCodingThreads, startMeasuring, startModelStandIn, stopMeasuring, type Pauses, type StandInAnswer } from "./livePage";

const runsAt = process.argv.indexOf("--runs");
const runs = runsAt > 0 ? Math.max(1, Number(process.argv[runsAt + 1]) || 1) : 3;

if (process.env.ORVEL_E2E_IN_NETNS !== "1") {
  const missing = !claudeInstalled ? "Claude Code is not installed among the test peers" : missingLanTools();
  if (missing) {
    console.error(`live views bench: ${missing}`);
    process.exit(1);
  }
  // Again inside network and mount namespaces of their own, the LAN proxy's hosts file and CA bound there.
  const pki = makeLanPki();
  // This file as run from frontend/ (the module's own URL may name node_modules' real folder).
  const script = join(process.cwd(), "tests", "bench", "liveViewsBench.ts");
  const viteNode = join(process.cwd(), "node_modules", "vite-node", "vite-node.mjs");
  const inner = spawnSync("unshare", ["-n", "-m", "sh", "-c", `PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && ${lanPrelude} && exec "$0" "$@"`, process.execPath, viteNode, "--config", join(process.cwd(), "tests", "e2e", "outsideVitest.config.ts"), script, ...process.argv.slice(2)], {
    stdio: "inherit",
    env: { ...process.env, ORVEL_E2E_IN_NETNS: "1", [pkiVariable]: pki },
  });
  rmSync(pki, { recursive: true, force: true });
  process.exit(inner.status ?? 1);
}

// The processor of the one-core runs (default: the last).
const oneCoreAt = process.argv.indexOf("--one-core");
const oneCoreCpu = oneCoreAt > 0 ? Number(process.argv[oneCoreAt + 1]) : availableParallelism() - 1;

const onlyAt = process.argv.indexOf("--only");
const only = onlyAt > 0 ? process.argv[onlyAt + 1] : "";
const measures = (view: string) => !only || only === view;

// BENCH_PROFILE=<view>_<empty|long>: a CDP profile of the page while that one is measured, its
// functions that held the page's thread longest on stderr.
async function profiling(page: Page, name: string): Promise<() => Promise<void>> {
  if (process.env.BENCH_PROFILE !== name) return async () => {};
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  return async () => printProfile((await cdp.send("Profiler.stop")).profile);
}

// A Chromium whose every process runs on the one-core runs' processor, as on a small machine, and at
// the priorities a user's Chromium gets: run as root it would raise its browser and display
// compositor threads above the page's, which a user's cannot, and on one core those then hold the
// page's thread off for as long as they have work.
async function launchOnOneCore(): Promise<Browser> {
  const wrapper = mkdtempSync(join(tmpdir(), "orvel-one-core-"));
  const launcher = join(wrapper, "chromium");
  const asUser = process.getuid?.() === 0 ? "setpriv --bounding-set -sys_nice " : "";
  writeFileSync(launcher, `#!/bin/sh\nexec ${asUser}taskset -c ${oneCoreCpu} ${process.env.ORVEL_TEST_CHROMIUM ?? "/usr/bin/chromium"} "$@"\n`);
  chmodSync(launcher, 0o755);
  const given = process.env.ORVEL_TEST_CHROMIUM;
  process.env.ORVEL_TEST_CHROMIUM = launcher;
  try {
    return await launchChromium();
  } finally {
    if (given === undefined) delete process.env.ORVEL_TEST_CHROMIUM;
    else process.env.ORVEL_TEST_CHROMIUM = given;
    rmSync(wrapper, { recursive: true, force: true });
  }
}

type Figures = Pick<Pauses, "longestPauseMs" | "longestTaskMs" | "longTasksMs"> & { coreCpuMs?: number; polls?: number; wholeReads?: number };
const results = new Map<string, Figures[]>();

function record(view: string, history: "empty" | "long" | "short", pauses: Figures) {
  const name = `${view}_${history}`;
  if (!results.has(name)) results.set(name, []);
  results.get(name)!.push(pauses);
  console.error(`${name}\tlongest pause ${pauses.longestPauseMs.toFixed(0)} ms\tlongest task ${pauses.longestTaskMs.toFixed(0)} ms\tlong tasks ${pauses.longTasksMs.toFixed(0)} ms`);
}

// --- Messages ---------------------------------------------------------------------------------

const messageEvent = (conversationId: string, index: number, text: string) => ({
  entityId: `message.${conversationId}.${index}`,
  domain: "conversations.messages",
  eventType: "message.created",
  data: { conversationId, messageId: `message.${conversationId}.${index}`, text, role: "user" },
});

// A conversation of `count` messages pushed by the phone, in pushes of 50.
async function pushConversation(phone: LanPhone, conversationId: string, count: number) {
  const events: unknown[] = [{ entityId: conversationId, domain: "conversations.messages", eventType: "conversation.upserted", data: { conversationId, title: `Phone chat ${conversationId}`, participantIds: [phone.deviceId] } }];
  for (let index = 0; index < count; index += 1) events.push(messageEvent(conversationId, index, `Earlier message ${index} of ${conversationId}: a reply of an ordinary length, with some words in it.`));
  for (let at = 0; at < events.length; at += 50) {
    const answer = await phone.push(`push.${conversationId}.${at}`, events.slice(at, at + 50));
    if (answer.status !== 202) throw new Error(`the phone's push answered ${answer.status}: ${JSON.stringify(answer.body)}`);
  }
}

async function messagesRun(browser: Browser, core: RunningCore, phone: LanPhone, conversationId: string, round: number): Promise<Pauses> {
  const { context, page } = await openPage(browser, core);
  try {
    await page.locator('[data-nav-key="Messages"]').click();
    await page.locator(`.conversation-row[data-conversation-id="${conversationId}"]`).click();
    const articles = page.locator("section.messages-conversation article");
    await articles.first().waitFor();
    await page.waitForTimeout(1000);
    const texts = Array.from({ length: 60 }, (_, index) => `Push ${round}.${index} from the phone`);
    await startMeasuring(page);
    const cpuBefore = coreCpu(core);
    const started = Date.now();
    for (let index = 0; index < texts.length; index += 1) {
      const wait = started + index * 300 - Date.now();
      if (wait > 0) await new Promise((done) => setTimeout(done, wait));
      const answer = await phone.push(`push.${conversationId}.live.${round}.${index}`, [messageEvent(conversationId, 10_000 + round * 100 + index, texts[index])]);
      if (answer.status !== 202) throw new Error(`the phone's push answered ${answer.status}: ${JSON.stringify(answer.body)}`);
    }
    await articles.filter({ hasText: texts[texts.length - 1] }).first().waitFor({ timeout: 60_000 });
    const pauses = await stopMeasuring(page, 0, core, cpuBefore);
    const shown = (await articles.allInnerTexts()).map((text) => texts.findIndex((pushed) => text.includes(pushed))).filter((index) => index >= 0);
    if (shown.join(",") !== texts.map((_, index) => index).join(",")) throw new Error(`the pushed messages show as ${shown.join(",")}`);
    return pauses;
  } finally {
    await context.close();
  }
}

// --- Automations ------------------------------------------------------------------------------

async function addSchedules(core: RunningCore, conversationId: string, from: number, to: number) {
  for (let index = from; index < to; index += 1)
    await ipc(core, "create_schedule", { input: { title: `Schedule ${String(index).padStart(3, "0")}`, capability: "quarn.prompt", conversationId, prompt: `Summarise the notes, round ${index}`, rrule: "FREQ=DAILY;BYHOUR=9;BYMINUTE=0", timeZone: "Etc/UTC", enabled: true } });
}

async function automationsRun(browser: Browser, core: RunningCore, provider: RunningStrictProvider, schedules: number, round: number): Promise<Pauses> {
  const reply = `Summary ${round} from the loopback model.`;
  await provider.script(textReply(reply));
  const { context, page } = await openPage(browser, core);
  try {
    await nav(page, "Automations").click();
    // Many schedules are drawn a page at a time: the run is of the first card shown.
    const cards = page.getByRole("article", { name: /^Schedule \d{3}$/ });
    const card = cards.first();
    await card.waitFor();
    await page.waitForTimeout(1000);
    const cardNames = () => cards.evaluateAll((shown) => shown.map((one) => one.getAttribute("aria-label") ?? ""));
    const namesBefore = await cardNames();
    const runsBefore = await page.locator(".automations-run").count();
    // Found before the measure: finding by role and name walks every card in the page's thread.
    const runNow = (await card.getByRole("button", { name: "Run now" }).elementHandle())!;
    const profile = await profiling(page, `automations_${schedules > 2 ? "long" : "empty"}`);
    await startMeasuring(page);
    const cpuBefore = coreCpu(core);
    await runNow.click();
    const run = page.locator(".automations-run").first();
    for (let wait = 0; wait < 600; wait += 1) {
      if ((await page.locator(".automations-run").count()) > runsBefore && (await run.innerText()).includes("Completed")) break;
      await page.waitForTimeout(100);
    }
    const pauses = await stopMeasuring(page, 0, core, cpuBefore);
    await profile();
    if (process.env.BENCH_PROFILE) for (const frame of pauses.frames) console.error(`\tlongest frame ${frame}`);
    if (!(await run.innerText()).includes("Completed")) throw new Error(`the run shows ${await run.innerText()}`);
    // The same cards as before the run, each once.
    const namesAfter = await cardNames();
    if (new Set(namesAfter).size !== namesAfter.length || namesAfter.join("\n") !== namesBefore.join("\n"))
      throw new Error(`the cards shown changed over the run: ${namesBefore.length} before, ${namesAfter.length} after`);
    // Every card of a short list; of a long one, a page, never more than there are.
    if (namesAfter.length > schedules || (schedules <= 2 && namesAfter.length !== schedules))
      throw new Error(`${namesAfter.length} of the ${schedules} schedules are shown`);
    return pauses;
  } finally {
    await context.close();
  }
}

// --- The orb ----------------------------------------------------------------------------------

// The measured answer: 80 words streamed over about 5 s, so the orb's wait reads the run a few
// times; the seeded turns are answered at once with a reply of an ordinary length.
const orbWords = 80;
const orbPieceMs = 60;
const orbAnswer = (round: number) => Array.from({ length: orbWords }, (_, index) => `orb${round}word${index}`);
const seededReply: StandInAnswer = { pieces: ["A reply of an ordinary length, ", "with some words in it ", "and an end."], pieceMs: 0 };
let modelAnswer: StandInAnswer = seededReply;

// A Quarn conversation of `turns` turns (two messages each) through the core's own command, each
// turn waited for to its end.
async function quarnConversation(core: RunningCore, events: EventStream, title: string, turns: number): Promise<string> {
  modelAnswer = seededReply;
  const { conversationId } = await ipc(core, "create_quarn_conversation", { input: { title } });
  for (let turn = 0; turn < turns; turn += 1) {
    const started = await ipc(core, "execute_quarn_turn", { input: { conversationId, content: `Earlier question ${turn} of ${title}: what should the garage shelves hold?`, requestId: `request.bench.${conversationId}.${turn}` } });
    const ended = await runEvents(events, started.run.runId, ["run_finished", "run_error"]);
    if (ended[ended.length - 1].type !== "run_finished") throw new Error(`the seeded turn ${turn} ended with ${JSON.stringify(ended[ended.length - 1])}`);
  }
  return conversationId;
}

// The commands the page sent the core, by name, while `counting` holds.
function countCommands(page: Page) {
  const counted = new Map<string, number>();
  const watch = { counting: false, counted };
  page.on("request", (request) => {
    if (!watch.counting || new URL(request.url()).pathname !== "/__orvel/ipc") return;
    const name = String((JSON.parse(request.postData() ?? "{}") as { cmd?: unknown }).cmd);
    counted.set(name, (counted.get(name) ?? 0) + 1);
  });
  return watch;
}

// One spoken turn through the orb into the conversation Quarn's list shows first, from Stop & send
// until the answer shows on the panel.
async function orbRun(browser: Browser, core: RunningCore, conversationId: string, history: "empty" | "long", round: number): Promise<Figures> {
  const before = (await ipc(core, "read_quarn_conversation", { conversationId })).messages.length;
  const words = orbAnswer(round);
  const answerText = words.join(" ");
  const { context, page } = await openPage(browser, core, [1440, 900], [countRecorderSlices]);
  try {
    const label = page.locator(".voice-orb-label");
    const orb = page.locator(".voice-orb");
    await orb.waitFor();
    await page.waitForFunction(() => document.querySelector(".voice-orb-label")?.textContent === "Ready", undefined, { timeout: 60_000 });
    await page.waitForTimeout(1000);
    await orb.click();
    await page.waitForFunction(() => document.querySelector(".voice-orb-label")?.textContent === "Listening", undefined, { timeout: 30_000 });
    // The sentence and its pause, once through: seven of the recorder's 500 ms slices.
    await page.waitForFunction(() => ((window as any).__recorderSlices ?? 0) >= 7, undefined, { timeout: 30_000 });
    await orb.dblclick();
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    const send = (await panel.getByRole("button", { name: "Stop & send" }).elementHandle())!;
    const response = panel.locator(".voice-response");
    modelAnswer = { pieces: words.map((word) => `${word} `), pieceMs: orbPieceMs };
    const commands = countCommands(page);
    const profile = await profiling(page, `orb_${history}`);
    await startMeasuring(page);
    commands.counting = true;
    const cpuBefore = coreCpu(core);
    await send.click();
    // Watched by a plain query in the page: a locator's own would be measured with it.
    await page
      .waitForFunction((last) => document.querySelector(".voice-panel .voice-response")?.textContent?.includes(last), words[words.length - 1], { polling: 100, timeout: 60_000 })
      .catch(() => undefined);
    const pauses = await stopMeasuring(page, 0, core, cpuBefore);
    commands.counting = false;
    await profile();
    if (process.env.BENCH_PROFILE) for (const frame of pauses.frames) console.error(`\tlongest frame ${frame}`);
    const shown = (await response.count()) > 0 ? (await response.innerText()).replace(/\s+/g, " ").trim() : await panel.innerText();
    if (shown !== answerText) throw new Error(`the orb shows "${shown.slice(0, 200)}"`);
    const after = (await ipc(core, "read_quarn_conversation", { conversationId })).messages;
    if (after.length !== before + 2 || after[after.length - 1].content !== answerText) throw new Error(`the conversation holds ${after.length} messages (of ${before} + 2), the last ${JSON.stringify(after[after.length - 1]?.content).slice(0, 120)}`);
    const counted = [...commands.counted].sort((a, b) => b[1] - a[1]);
    console.error(`orb_${history}\tcommands ${counted.map(([name, count]) => `${name} ${count}`).join(", ")}\tcore CPU ${pauses.coreCpuMs} ms`);
    return { ...pauses, polls: commands.counted.get("read_quarn_run_progress") ?? 0, wholeReads: commands.counted.get("read_quarn_conversation") ?? 0 };
  } finally {
    await context.close();
  }
}

// A core of its own for the orb: its model is the streaming stand-in and its speech is heard by
// the ElevenLabs stand-in (the key in the Vault) and spoken with the system voice, as the orb's
// end-to-end test has them.
async function orbBench(accounts: RunningAccountService) {
  const apiKey = `xi-bench-${randomBytes(12).toString("hex")}`;
  let model: Awaited<ReturnType<typeof startModelStandIn>> | undefined;
  let elevenlabs: ElevenLabsStandIn | undefined;
  let orbCore: RunningCore | undefined;
  let orbBrowser: Browser | undefined;
  let events: EventStream | undefined;
  try {
    model = await startModelStandIn(() => modelAnswer, ["gpt-5.5", "gpt-5.1"]);
    elevenlabs = await startElevenLabsStandIn(apiKey, () => Buffer.from([0x49, 0x44, 0x33, 0x04, 0, 0, 0, 0, 0, 0, 0xff, 0xfb, 0x90, 0x64]));
    orbCore = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url, ORVEL_ELEVENLABS_BASE_URL: elevenlabs.url });
    const running = orbCore;
    await ipc(running, "sign_in_account", { input: { handle: user, password } });
    await ipc(running, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-bench-${randomBytes(12).toString("hex")}` } });
    const database = join(running.workspace, "system", "orvel.db");
    const [accountRef, revision] = (await sqlite(database, "SELECT active_account_ref, authority_revision FROM ombrel_account_authority")).split("|");
    const intent = { expectedAccountRef: accountRef, expectedAuthorityRevision: Number(revision) };
    await ipc(running, "unlock_api_vault", { input: intent });
    const entry = await ipc(running, "create_api_vault_entry", { input: { ...intent, requestId: "bench-voice-key", provider: "elevenlabs", friendlyLabel: "Voice key", secret: apiKey, syncPolicy: "desktop-only" } });
    const entryId = entry.snapshot.localEntries.find((found: any) => found.friendlyLabel === "Voice key").entryId;
    await ipc(running, "verify_api_vault_entry", { input: { ...intent, requestId: "bench-voice-verify", entryId, expectedRevision: 1 } });
    const status = await ipc(running, "update_voice_settings", { input: { voiceId: "", sttProvider: "elevenLabs", ttsProvider: "systemLocal" } });
    if (!status.sttAvailable || !status.ttsAvailable) throw new Error(`the voice routes are not ready: ${JSON.stringify(status)}`);
    // Verified last: a Vault change asks for the provider to be verified again.
    await ipc(running, "verify_quarn_provider");
    events = await openEventStream(running);
    orbBrowser = await launchChromium({
      args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${spokenWav("what is the weather today")}`, "--autoplay-policy=no-user-gesture-required"],
    });
    // Each measure's conversation is the newest, the one the orb takes: a new one, then one of 300 messages.
    for (let run = 0; run < runs; run += 1) {
      const empty = await quarnConversation(running, events, `Orb, new ${run}`, 0);
      record("orb", "empty", await orbRun(orbBrowser, running, empty, "empty", 2 * run));
      const long = await quarnConversation(running, events, `Orb, 300 messages ${run}`, 150);
      record("orb", "long", await orbRun(orbBrowser, running, long, "long", 2 * run + 1));
    }
    if (elevenlabs.refusals.length) throw new Error(`the ElevenLabs stand-in refused ${JSON.stringify(elevenlabs.refusals)}`);
  } finally {
    events?.close();
    await orbBrowser?.close();
    if (orbCore) {
      await stopCore(orbCore);
      rmSync(orbCore.folder, { recursive: true, force: true });
    }
    await elevenlabs?.close();
    await model?.close();
  }
}

// --- The planning chat ------------------------------------------------------------------------

// A long planning answer as a model writes one: sections of a heading, paragraphs and a list, in
// 1,350 pieces of a word or so; the short one is its first 30 pieces.
const planningPieces = (() => {
  const pieces: string[] = [];
  for (let section = 0; pieces.length < 1350; section += 1) {
    pieces.push(`## Stage ${section}\n\n`);
    for (let paragraph = 0; paragraph < 3; paragraph += 1) {
      for (let word = 0; word < 60; word += 1) pieces.push(`s${section}p${paragraph}w${word}${word === 59 ? ".\n\n" : " "}`);
    }
    for (let item = 0; item < 6; item += 1) pieces.push(`- check ${section}.${item} `, `holds **${item}**\n`);
    pieces.push("\n");
  }
  return pieces.slice(0, 1350);
})();
const planningAnswers = { short: planningPieces.slice(0, 30), long: planningPieces };

// The planning answer from the send until its last words show in the stream.
async function planningRun(browser: Browser, core: RunningCore, view: string, length: "short" | "long", setAnswer: (answer: StandInAnswer) => void): Promise<Pauses> {
  const answer = planningAnswers[length];
  const text = answer.join("");
  const last = text.trim().split(/\s+/).at(-1)!.replace(/\*/g, "");
  const { context, page } = await openPage(browser, core);
  try {
    await nav(page, "Pellion").click();
    const composer = page.getByLabel("Message Pellion");
    await composer.waitFor({ timeout: 60_000 });
    await composer.fill("Plan the rollout of the new sync engine");
    await page.waitForTimeout(1000);
    setAnswer({ pieces: answer, pieceMs });
    const profile = await profiling(page, `${view}_${length}`);
    await startMeasuring(page);
    const cpuBefore = coreCpu(core);
    // The composer has the focus from the fill; a plain query in the page watches for the end.
    await page.keyboard.press("Enter");
    await page.waitForFunction(
      (words) => {
        const answers = document.querySelectorAll(".pellion-stream .pellion-message-assistant:not(.pending)");
        return answers[answers.length - 1]?.textContent?.includes(words) ?? false;
      },
      last,
      { polling: 200, timeout: 120_000 },
    );
    const pauses = await stopMeasuring(page, 0, core, cpuBefore);
    await profile();
    if (process.env.BENCH_PROFILE) for (const frame of pauses.frames) console.error(`\tlongest frame ${frame}`);
    const shown = (await page.locator(".pellion-stream .pellion-message-assistant .safe-markdown").last().innerText()).replace(/\s+/g, "");
    if (shown !== text.replace(/[#*-]/g, "").replace(/\s+/g, "")) throw new Error(`the planning answer shows as ${JSON.stringify(shown.slice(-200))}`);
    // The stream is held at its end: no more than its padding below the view.
    const end = await page.locator(".pellion-stream").evaluate((log) => log.scrollHeight - log.clientHeight - log.scrollTop - parseFloat(getComputedStyle(log).paddingBottom));
    if (end > 2) throw new Error(`the planning stream ends ${end} px below its view`);
    return pauses;
  } finally {
    await context.close();
  }
}

// A core of its own whose connected provider is the streaming stand-in; the page's Chromium on
// every processor, then on the last one alone.
async function planningBench(accounts: RunningAccountService) {
  let answerNow: StandInAnswer = { pieces: ["Ready."], pieceMs: 0 };
  let model: Awaited<ReturnType<typeof startModelStandIn>> | undefined;
  let planningCore: RunningCore | undefined;
  const browsers: Browser[] = [];
  try {
    model = await startModelStandIn(() => answerNow);
    planningCore = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: model.url });
    const running = planningCore;
    await ipc(running, "sign_in_account", { input: { handle: user, password } });
    await ipc(running, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-bench-${randomBytes(12).toString("hex")}` } });
    await ipc(running, "verify_quarn_provider");
    browsers.push(await launchChromium());
    browsers.push(await launchOnOneCore());
    const setAnswer = (answer: StandInAnswer) => (answerNow = answer);
    for (let run = 0; run < runs; run += 1) {
      for (const [view, browser] of [["planning", browsers[0]], ["planning_one_core", browsers[1]]] as const) {
        record(view, "short", await planningRun(browser, running, view, "short", setAnswer));
        record(view, "long", await planningRun(browser, running, view, "long", setAnswer));
      }
    }
  } finally {
    for (const browser of browsers) await browser.close();
    if (planningCore) {
      await stopCore(planningCore);
      rmSync(planningCore.folder, { recursive: true, force: true });
    }
    await model?.close();
  }
}

// --- The run ----------------------------------------------------------------------------------

const user = "live-views-bench@example.test";
const password = `pw ${randomBytes(9).toString("base64url")}`;
const folder = mkdtempSync(join(tmpdir(), "orvel-live-views-"));
const pki = process.env[pkiVariable] ?? "";
let accounts: RunningAccountService | undefined;
let provider: RunningStrictProvider | undefined;
let anthropic: AnthropicStub | undefined;
let proxy: TlsProxy | undefined;
let core: RunningCore | undefined;
let browser: Browser | undefined;
let client: PhoneClient | undefined;
try {
  const tailscale = join(folder, "tailscale");
  mkdirSync(tailscale);
  proxy = await startTlsProxy(pki);
  accounts = await startAccountService(user, password);
  provider = await startStrictProvider("openai");
  anthropic = await startAnthropicStub(pieces, pieceMs);
  const lan = lanPhoneEnvironment(tailscale);
  const coreEnv = { ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: provider.url, ...claudeEnvironment(anthropic.url), ...lan };
  core = await startCore(coreEnv);
  await ipc(core, "sign_in_account", { input: { handle: user, password } });
  await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: `sk-bench-${randomBytes(12).toString("hex")}` } });
  await ipc(core, "verify_quarn_provider");
  core = await seedCodingThreads(core, coreEnv, folder);
  browser = await launchChromium();
  const running = core;

  // Coding: the new thread, 200 and 1,000 turns read back; then the new thread and 1,000 turns with the page on one processor.
  if (measures("coding")) {
    const coding = (view: string, history: "empty" | "long", pauses: Pauses) => {
      record(view, history, pauses);
      if (process.env.BENCH_PROFILE) for (const frame of pauses.frames) console.error(`\tlongest frame ${frame}`);
    };
    for (let run = 0; run < runs; run += 1) {
      coding("coding", "empty", await codingRun(browser, running, "New thread", false));
      coding("coding", "long", await codingRun(browser, running, "Long thread", false));
      coding("coding_1000", "long", await codingRun(browser, running, "Thousand-turn thread", false));
    }
    const oneCore = await launchOnOneCore();
    try {
      for (let run = 0; run < runs; run += 1) {
        coding("coding_one_core", "empty", await codingRun(oneCore, running, "New thread", false));
        coding("coding_one_core", "long", await codingRun(oneCore, running, "Thousand-turn thread", false));
      }
    } finally {
      await oneCore.close();
    }
  }

  // Messages: the phone pairs from the core's pairing session, as from its QR.
  if (measures("messages")) {
  client = new PhoneClient();
  const phone = new LanPhone(client, pki, "account.41", "device.phone.bench");
  const session = await ipc(running, "create_ombrel_pairing_session");
  const paired = await phone.pair(session.qrPayloadText);
  if (paired.status !== 200) throw new Error(`pairing answered ${paired.status}: ${JSON.stringify(paired.body)}`);
  await pushConversation(phone, "conversation.bench.empty", 1);
  await pushConversation(phone, "conversation.bench.long", 300);
  for (let run = 0; run < runs; run += 1) {
    record("messages", "empty", await messagesRun(browser, running, phone, "conversation.bench.empty", 2 * run));
    record("messages", "long", await messagesRun(browser, running, phone, "conversation.bench.long", 2 * run + 1));
  }
  }

  // Automations: 2 schedules, then 200.
  if (measures("automations")) {
  const { conversationId } = await ipc(running, "create_quarn_conversation", { input: { title: "Scheduled notes" } });
  await addSchedules(running, conversationId, 0, 2);
  for (let run = 0; run < runs; run += 1) record("automations", "empty", await automationsRun(browser, running, provider, 2, run));
  await addSchedules(running, conversationId, 2, 200);
  for (let run = 0; run < runs; run += 1) record("automations", "long", await automationsRun(browser, running, provider, 200, runs + run));
  }

  // The orb, on a core of its own.
  if (measures("orb")) await orbBench(accounts);

  // The planning chat, on a core of its own.
  if (measures("planning")) await planningBench(accounts);

  for (const [name, all] of results) {
    console.log(`${name}_longest_pause\t${median(all.map((figures) => figures.longestPauseMs)) / 1000}`);
    console.log(`${name}_longest_task\t${median(all.map((figures) => figures.longestTaskMs)) / 1000}`);
    console.log(`${name}_long_tasks\t${median(all.map((figures) => figures.longTasksMs)) / 1000}`);
    if (!name.startsWith("orb_")) continue;
    console.log(`${name}_core_cpu\t${median(all.map((figures) => figures.coreCpuMs ?? 0)) / 1000}`);
    console.log(`${name}_polls\t${median(all.map((figures) => figures.polls ?? 0))}`);
    console.log(`${name}_whole_reads\t${Math.max(...all.map((figures) => figures.wholeReads ?? 0))}`);
  }
} finally {
  await client?.close();
  await browser?.close();
  if (core) {
    await stopCore(core);
    rmSync(core.folder, { recursive: true, force: true });
  }
  if (accounts) await stopAccountService(accounts);
  if (provider) await stopStrictProvider(provider);
  await anthropic?.close();
  if (proxy) await stopTlsProxy(proxy);
  rmSync(folder, { recursive: true, force: true });
}
