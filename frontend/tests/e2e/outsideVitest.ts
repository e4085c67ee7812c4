// What the shared test helpers import from Vitest, for scripts run outside it: importing is fine,
// using any of it is a mistake of the script.
function refused(name: string): never {
  throw new Error(`${name} is Vitest's and this script runs outside Vitest`);
}

export const describe = () => refused("describe");
export const it = () => refused("it");
export const beforeAll = () => refused("beforeAll");
export const afterAll = () => refused("afterAll");
export const expect = new Proxy(() => refused("expect"), { get: () => () => refused("expect") });
