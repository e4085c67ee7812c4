import { afterEach, describe, expect, it } from "vitest";
import { fromTheApp } from "../../src/shell/bridge/ipc";

// The page's own modules come only from the app that proved itself at the page's address; one the
// page already has loads whatever answers there now, as importing it again fetches nothing.
describe("a module of the page loaded from its address", () => {
  let proven = true;
  const window = { __ORVEL_IPC__: { invoke: () => Promise.resolve(null), registerCallback: () => 0, unregisterCallback: () => {}, appProven: () => Promise.resolve(proven) } };
  Object.assign(globalThis, { window });
  afterEach(() => {
    proven = true;
  });
  const cases = [
    { name: "the app proven, a module not had yet", hadBefore: false, appThere: true, fetched: true },
    { name: "the app gone, a module not had yet", hadBefore: false, appThere: false, fetched: false },
    { name: "the app gone, a module had before", hadBefore: true, appThere: false, fetched: true },
  ];
  it.each(cases)("$name", async ({ hadBefore, appThere, fetched }) => {
    const name = `module-${Math.random()}`;
    let loads = 0;
    const load = () => (loads++, Promise.resolve({ name }));
    if (hadBefore) await fromTheApp(name, load);
    loads = 0;
    proven = appThere;
    const outcome = await fromTheApp(name, load).then(() => "loaded", (error: unknown) => String(error));
    expect(loads).toBe(fetched ? 1 : 0);
    expect(outcome).toBe(fetched ? "loaded" : "TypeError: ORVEL OS is not running, so this could not be read: start it again.");
  });
});
