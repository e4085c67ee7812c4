import type { BrowserPage } from "./browserPage";
import { randomHex } from "./hex";

// The user's actions are numbered from one count all tabs of this address share for the account
// the page shows, so those its tabs keep for the app go in the order they were made, whichever
// tab takes the app's new address first. One kept holds a lock named for its account and number
// until the app has taken it: a tab lets its next go only once no other tab holds an earlier one
// of the same account. A tab that goes lets its locks go with it, so it holds no one back. Another
// account's actions neither wait for these nor are said to.
const orderKey = "orvel.browserShell.actionOrder";
const keptLockPrefix = "orvel.browserShell.kept:";
const accountPart = (account: string | null) => account ?? "none";

export interface ActionOrder {
  // The number of an action the user makes now under `account`. Within a tab they only grow.
  next(account: string | null): number;
  // Held for the app: the action holds its lock, so other tabs' later ones wait for it.
  hold(acting: number): void;
  // Taken by the app: its lock goes (in the next turn, unless held again in this one).
  letGo(acting: number): void;
  // Resolves once no other tab holds an earlier action of its account.
  afterEarlierTabs(acting: number): Promise<void>;
}

// `isKept` tells whether this tab still keeps an action for the app: its lock is never let go then.
// `sayHolding` hears whether another tab waits for what this one keeps (looked at while it keeps any).
export function actionOrder(
  page: BrowserPage,
  sayBehind: (behind: boolean) => void,
  isKept: (acting: number) => boolean = () => false,
  sayHolding: (holding: boolean) => void = () => {},
): ActionOrder {
  const tabName = randomHex(page.crypto, 8);
  const locks = page.locks;
  let lastAction = 0;
  const accountOf = new Map<number, string | null>();
  const keptInOrder = new Map<number, { release: () => void; mark: number }>();
  const lockName = (acting: number) => keptLockPrefix + accountPart(accountOf.get(acting) ?? null) + ":" + acting + ":" + tabName;
  // The page hears while what it kept waits behind another tab's earlier action.
  let behindOthers = 0;
  const behind = (step: number) => {
    const was = behindOthers > 0;
    behindOthers += step;
    if (was !== behindOthers > 0) sayBehind(behindOthers > 0);
  };
  const afterEarlierTabs = (acting: number, waiting = false): Promise<void> => {
    if (!keptInOrder.has(acting) || !locks) {
      if (waiting) behind(-1);
      return Promise.resolve();
    }
    const prefix = keptLockPrefix + accountPart(accountOf.get(acting) ?? null) + ":";
    const lookAgain = () => afterEarlierTabs(acting, true);
    return locks.query().then(
      (state) => {
        const earlier = (state.held || [])
          .map((lock) => String(lock.name))
          .find((name) => {
            if (!name.startsWith(prefix)) return false;
            const [number, tab] = name.slice(prefix.length).split(":");
            return tab !== tabName && Number(number) < acting;
          });
        if (!earlier) {
          if (waiting) behind(-1);
          return;
        }
        if (!waiting) behind(1);
        return locks.request(earlier, () => undefined).then(lookAgain, lookAgain);
      },
      () => {
        if (waiting) behind(-1);
      },
    );
  };
  // While this tab keeps actions, it looks now and then whether another tab waits for one of
  // them: a tab that never takes the app's new address holds the others back, and says so.
  let holding = false;
  let looking: ReturnType<typeof setTimeout> | undefined;
  const tell = (now: boolean) => {
    if (now === holding) return;
    holding = now;
    sayHolding(now);
  };
  const lookForWaiters = () => {
    looking = undefined;
    if (!locks || keptInOrder.size === 0) return tell(false);
    const mine = new Set(Array.from(keptInOrder.keys(), lockName));
    void locks.query().then(
      (state) => {
        if (keptInOrder.size === 0) return tell(false);
        tell((state.pending || []).some((lock) => mine.has(String(lock.name))));
        if (looking === undefined) looking = setTimeout(lookForWaiters, 1000);
      },
      () => {},
    );
  };
  const startLooking = () => {
    if (looking === undefined) looking = setTimeout(lookForWaiters, 1000);
  };
  return {
    // The count stands on the machine's clock too, which every tab shares: where storage is
    // blocked or full, the tabs still number their actions in the order they were made.
    next(account) {
      const key = orderKey + ":" + accountPart(account);
      let shared = 0;
      try {
        shared = Number(page.localStorage().getItem(key)) || 0;
      } catch (_) {}
      lastAction = Math.max(lastAction + 1, shared + 1, page.clock());
      try {
        page.localStorage().setItem(key, String(lastAction));
      } catch (_) {}
      accountOf.set(lastAction, account);
      return lastAction;
    },
    hold(acting) {
      if (!acting || !locks) return;
      const hold = keptInOrder.get(acting);
      if (hold) {
        hold.mark += 1;
        return;
      }
      let release = () => {};
      const until = new Promise<void>((resolve) => (release = resolve));
      keptInOrder.set(acting, { release, mark: 0 });
      locks.request(lockName(acting), () => until).catch(() => {});
      startLooking();
    },
    // Kept again in the same turn (the app away once more), it goes on holding the others back.
    letGo(acting) {
      const hold = keptInOrder.get(acting);
      if (!hold) return;
      const mark = ++hold.mark;
      queueMicrotask(() => {
        if (hold.mark !== mark || keptInOrder.get(acting) !== hold || isKept(acting)) return;
        keptInOrder.delete(acting);
        hold.release();
        if (keptInOrder.size === 0) tell(false);
      });
    },
    afterEarlierTabs: (acting) => afterEarlierTabs(acting),
  };
}
