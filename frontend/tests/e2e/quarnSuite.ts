import { afterAll, beforeAll, expect } from "vitest";
import { existsSync, rmSync } from "node:fs";
import { fakeAccountService, type RunningCore, type RunningStrictProvider } from "./core";
import { openEventStream, startSignedInQuarnCore, type EventStream, type QuarnSetup } from "./quarn";

export interface SignedInQuarnSuite {
  readonly core: RunningCore;
  readonly provider: RunningStrictProvider;
  readonly events: EventStream;
}

// One signed-in Quarn core for the suite that calls this, with its event stream: started before
// the suite's tests; after them the stand-in has refused nothing the core sent, the core ends
// cleanly and its folder goes.
export function useSignedInQuarnCore(): SignedInQuarnSuite {
  let setup: QuarnSetup | undefined;
  let events: EventStream | undefined;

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

  return {
    get core() {
      return setup!.core;
    },
    get provider() {
      return setup!.provider;
    },
    get events() {
      return events!;
    },
  };
}
