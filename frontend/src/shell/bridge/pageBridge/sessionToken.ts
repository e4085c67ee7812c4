import type { BrowserPage } from "./browserPage";

// The token comes in the address's fragment, on a first load and again when
// the app was restarted: the port is kept, so the printed address opened in
// this tab changes the fragment only and the page is not loaded again.
const tokenKey = "orvel.browserShell.token";
// The last token this app answered (its event stream, or a call it numbered): a
// refusal of that one means the app was started again; of any other, that the
// page never had a session here. Kept with the token, over a reload of the tab.
const provenKey = "orvel.browserShell.provenToken";

export interface SessionToken {
  readonly token: string;
  readonly proven: string;
  // Takes the token from the address's fragment and clears it there; whether it was a new one.
  take(): boolean;
  // The app answered `shown`: a refusal of it later means the app was started again.
  prove(shown: string): void;
}

export function sessionToken(page: BrowserPage): SessionToken {
  let token = "";
  let proven = "";
  try {
    token = page.sessionStorage().getItem(tokenKey) || "";
    proven = page.sessionStorage().getItem(provenKey) || "";
  } catch (_) {}
  return {
    get token() {
      return token;
    },
    get proven() {
      return proven;
    },
    take() {
      const match = /^#token=([^&]*)/.exec(page.location.hash);
      if (!match) return false;
      let next = match[1];
      try {
        next = decodeURIComponent(next);
      } catch (_) {}
      try {
        page.sessionStorage().setItem(tokenKey, next);
      } catch (_) {}
      page.history.replaceState(page.history.state, "", page.location.pathname + page.location.search);
      const changed = next !== token;
      token = next;
      return changed;
    },
    prove(shown) {
      if (shown !== token || shown === proven) return;
      proven = shown;
      try {
        page.sessionStorage().setItem(provenKey, shown);
      } catch (_) {}
    },
  };
}
