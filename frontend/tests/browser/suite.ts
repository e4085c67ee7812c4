import { afterAll, beforeAll } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium, startStaticServer } from "./harness";

export interface StaticPageSuite {
  browser: Browser;
  server: Awaited<ReturnType<typeof startStaticServer>>;
}

// One static server of the build and one Chromium for the test file, closed after it.
export function staticPageSuite(): StaticPageSuite {
  const suite = {} as StaticPageSuite;
  beforeAll(async () => {
    suite.server = await startStaticServer();
    suite.browser = await launchChromium();
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}
