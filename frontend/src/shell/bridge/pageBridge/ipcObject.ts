import type { BridgeConfig } from "./bridgeConfig";
import type { ShellIpc, UsersActionTicket } from "../ipc";
import { settle } from "./envelope";
import { actionHooks } from "./actionHooks";
import { pageEvents } from "./pageEvents";
import type { PageSide, Transport } from "./transport";
import { usersCalls } from "./usersCalls";

// An action of the user's taken as they acted: its number, the account shown then, and whether it
// was their own hand's. Wherever the call made under it later waits, it stands by that number: the
// one made before it in the user's order goes first, and one stopped holds back those after it.
// No place in the live line is kept for it: what the handler awaits may be the user's own answer
// (a question asked first, a file still being staged), which must not wait behind it.
interface Ticket extends UsersActionTicket {
  readonly account: string | null;
  readonly byHand: boolean;
}

export interface PageIpc extends ShellIpc {
  showAccount(reference: string | null): void;
  takeAction(): UsersActionTicket;
  answersWaiting(): number;
  appProven(): Promise<boolean>;
  __dispatch(message: unknown): void;
}

export interface PageBridge {
  ipc: PageIpc;
  side: PageSide;
  events: ReturnType<typeof pageEvents>;
}

// The IPC object both shells give their pages; `makeTransport` builds the shell's own part.
export function pageBridge(config: BridgeConfig, currentEvent: () => Event | undefined, makeTransport: (side: PageSide) => Transport): PageBridge {
  const onlyReads = new Set(config.readOnlyCommands);
  const users = usersCalls(onlyReads, currentEvent);
  const hooks = actionHooks();
  const events = pageEvents();
  // The user's writes made by their own hand, kept by action number until answered.
  const handMade = new Set<number>();
  // The account the page shows: the user's actions are made under it.
  let shownAccount: string | null = null;
  const side: PageSide = {
    onlyReads,
    whyNotSent: hooks.whyNotSent,
    tellHeld: hooks.tellHeld,
    dispatchText: events.dispatchText,
    isHandMade: (acting) => handMade.has(acting),
  };
  const transport = makeTransport(side);
  // The tickets this bridge gave: a call names its action by one of them, used once.
  const tickets = new WeakSet<Ticket>();
  const ipc: PageIpc = {
    invoke(cmd: string, args?: unknown, options?: Record<string, unknown>): Promise<unknown> {
      const command = String(cmd);
      const sent = args === undefined || args === null ? {} : args;
      const local = events.operation(command, sent, transport.eventStreamFor);
      if (local) return local;
      hooks.keep(sent, options);
      const ticket = options && tickets.has(options.action as Ticket) ? (options.action as Ticket) : undefined;
      // Whether the user acted is read as the call is made, not when it is refused, unless the
      // call's action was taken as the user acted.
      const account = ticket ? ticket.account : shownAccount;
      const acting = ticket ? ticket.number : users.isUsersCall(command) ? transport.actionNumber(account) : 0;
      if (acting && !onlyReads.has(command) && (ticket ? ticket.byHand : users.byUsersHand())) handMade.add(acting);
      if (ticket) tickets.delete(ticket);
      const asText = Boolean(options && options.text === true);
      const answer = transport.send({ cmd: command, args: sent, asText, acting, account }).then(settle);
      if (!acting) return answer;
      return answer.then(
        (value) => {
          users.answered(handMade.delete(acting));
          return value;
        },
        (error) => {
          users.answered(handMade.delete(acting));
          throw error;
        },
      );
    },
    registerCallback: events.registerCallback,
    unregisterCallback: events.unregisterCallback,
    // The account the page shows now (null: none): the user's actions carry it from then on.
    showAccount(reference: string | null) {
      shownAccount = typeof reference === "string" && reference ? reference : null;
    },
    // Takes the number of the user's action now, as they act, for the one call made under it
    // later (options.action), whatever the page awaits before making it.
    takeAction() {
      const account = shownAccount;
      const ticket: Ticket = {
        number: transport.actionNumber(account),
        account,
        byHand: users.byUsersHand(),
      };
      tickets.add(ticket);
      return ticket;
    },
    // Calls whose answers are still to come on the event stream (their requests have ended).
    answersWaiting: () => transport.answersWaiting(),
    appProven: () => transport.appProven(),
    // The refusal of a call whose answer the shell could no longer bring, for the page to tell it apart.
    lostAnswerText: config.lostAnswerText,
    // The page's deadlines set for this run (milliseconds by name); the page's own otherwise.
    pageDeadlines: Object.freeze({ ...config.pageDeadlines }),
    __dispatch: events.dispatch,
  };
  return { ipc, side, events };
}
