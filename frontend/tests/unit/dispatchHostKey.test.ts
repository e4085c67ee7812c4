import { describe, expect, it } from "vitest";

import { dispatchHostKey } from "../../src/pellion/dispatchAuthority";

// The same cases as the core's host key table: an acknowledgement saved by the page must carry the core's key.
const cases: [string | null | undefined, string][] = [
  [null, "local"],
  [undefined, "local"],
  ["   ", "local"],
  ["\u00a0\u2003", "local"],
  ["Build-Box", "ssh:build-box"],
  [" user@Host.Example ", "ssh:user@host.example"],
  ["ÄB", "ssh:äb"],
  ["ΣΑΣ", "ssh:σας"],
];

describe("dispatchHostKey", () => {
  it.each(cases)("keys %j as %s", (sshHost, key) => {
    expect(dispatchHostKey(sshHost)).toBe(key);
  });
});
