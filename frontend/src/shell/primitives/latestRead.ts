// Reads of one value that may answer out of order: each is stamped as it is asked, and its answer
// is shown only when no read asked after it has been shown already, so a slow first read never
// replaces a newer one the user asked for.
export interface LatestReads {
  // Stamps a read as it is asked; call the result once its answer is in: true when the answer
  // may be shown (it then counts as the one shown).
  ask(): () => boolean;
  // Every read asked so far answers too late (what it was read for has changed).
  forget(): void;
}

export function latestReads(): LatestReads {
  let asked = 0;
  let shown = 0;
  return {
    ask() {
      const stamp = ++asked;
      return () => {
        if (stamp <= shown) return false;
        shown = stamp;
        return true;
      };
    },
    forget() {
      shown = asked;
    },
  };
}
