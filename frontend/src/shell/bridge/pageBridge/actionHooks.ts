// What an action asks of the bridge as it is made, kept by the call's own arguments, which go
// with it wherever it waits.
export interface ActionHooks {
  // Words for why the action is no longer to be made (what it was for is gone), or "" to make it.
  whyNotSent(args: unknown): string;
  // Tells the action it waits in this page for the app, not yet sent (true), or goes after all (false).
  tellHeld(args: unknown, held: boolean): void;
  keep(args: unknown, options: { notSentBecause?: unknown; onHeld?: unknown } | undefined): void;
}

export function actionHooks(): ActionHooks {
  const notSentBecause = new WeakMap<object, () => unknown>();
  const heldHearers = new WeakMap<object, (held: boolean) => void>();
  const asKey = (args: unknown) => (args && typeof args === "object" ? (args as object) : undefined);
  return {
    whyNotSent(args) {
      const key = asKey(args);
      const why = key ? notSentBecause.get(key) : undefined;
      if (!why) return "";
      try {
        const text = why();
        return typeof text === "string" ? text : "";
      } catch (_) {
        return "";
      }
    },
    tellHeld(args, held) {
      const key = asKey(args);
      const hear = key ? heldHearers.get(key) : undefined;
      if (hear)
        try {
          hear(held);
        } catch (_) {}
    },
    keep(args, options) {
      const key = asKey(args);
      if (!key || !options) return;
      if (typeof options.notSentBecause === "function") notSentBecause.set(key, options.notSentBecause as () => unknown);
      if (typeof options.onHeld === "function") heldHearers.set(key, options.onHeld as (held: boolean) => void);
    },
  };
}
