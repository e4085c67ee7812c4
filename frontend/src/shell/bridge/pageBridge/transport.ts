import type { Envelope } from "./envelope";

// One call as it goes to the shell. `acting` is the user's action number, 0 for the page's own
// calls; `account` the account the page showed as the user acted, sent with the user's calls only.
export interface Call {
  cmd: string;
  args: unknown;
  asText: boolean;
  acting: number;
  account: string | null;
}

// What the page tells its transport of the calls it makes.
export interface PageSide {
  onlyReads: ReadonlySet<string>;
  whyNotSent(args: unknown): string;
  tellHeld(args: unknown, held: boolean): void;
  dispatchText(text: string): void;
  // Whether the user's action of that number was made by their own hand (kept until answered).
  isHandMade(acting: number): boolean;
}

// What differs between the shells: how a call goes, and how the user's actions are numbered.
export interface Transport {
  // Each of the user's actions is numbered as it is made: wherever some wait (for the app, for a
  // new token), they go in that order. Numbered per account.
  actionNumber(account: string | null): number;
  send(call: Call): Promise<Envelope>;
  eventStreamFor(event: string): Promise<string | null>;
  answersWaiting(): number;
  // Whether the app answering at this page's address proved itself since it was last lost: only
  // then is anything but the proof fetched from there (a program on the port after the app left
  // it would serve the page its own scripts).
  appProven(): Promise<boolean>;
}

// The body of a call: the account member only on the user's calls.
export const callBody = (call: Call): string =>
  JSON.stringify(call.acting && call.account ? { cmd: call.cmd, args: call.args, account: call.account } : { cmd: call.cmd, args: call.args });
