import type { BrowserPage, EventSourceLike } from "../../../src/shell/bridge/pageBridge/browserPage";
import { MemoryStorage } from "../fakeWindow";
import { FakeLocks } from "./fakeLocks";
import { createHmac, timingSafeEqual } from "node:crypto";

// The HMAC the page's proof check asks for, answered in the same turn: WebCrypto works on
// threads of its own, whose time the fake clock cannot step, so a loaded machine moved the
// bridge's timings in the tests.
const keyBytes = new WeakMap<object, Uint8Array>();
const settledCrypto = {
  getRandomValues: <T extends ArrayBufferView | null>(array: T) => crypto.getRandomValues(array as never) as T,
  subtle: {
    importKey: (_format: string, raw: Uint8Array) => {
      const key = {};
      keyBytes.set(key, new Uint8Array(raw));
      return Promise.resolve(key);
    },
    verify: (_algorithm: string, key: object, signature: BufferSource, data: Uint8Array) => {
      const expected = createHmac("sha256", keyBytes.get(key) ?? new Uint8Array()).update(data).digest();
      const given = Buffer.from(signature instanceof ArrayBuffer ? new Uint8Array(signature) : new Uint8Array((signature as ArrayBufferView).buffer, (signature as ArrayBufferView).byteOffset, (signature as ArrayBufferView).byteLength));
      return Promise.resolve(given.length === expected.length && timingSafeEqual(given, expected));
    },
  },
} as unknown as Crypto;

const proofLabel = "ORVEL OS browser shell proof 1";
const host = "127.0.0.1:4100";

export interface SeenCall {
  body: { cmd: string; args: unknown; account?: string };
  headers: Record<string, string>;
}

// The browser shell as a page meets it, answering as the real one does: its proof over the
// token, calls with the token answered at once, and an event stream whose first frame is "since".
// `up` false: nothing answers at the address (fetch fails, as when the app is not running).
export class FakeBrowserShell {
  up = true;
  // The proof answers, yet calls find nothing and the stream never opens (a shell going down).
  callsDown = false;
  token: string;
  calls: SeenCall[] = [];
  streams: FakeEventSource[] = [];
  // How a call is answered; the default gives back what it was asked. Status 0: the request
  // reached the app and no answer came back (the connection dropped).
  answer: (call: SeenCall) => { status: number; envelope?: unknown; headers?: Record<string, string> } = (call) => ({ status: 200, envelope: { ok: true, value: call.body.cmd } });
  readonly localStorage = new MemoryStorage();
  // The machine's clock the tabs share, in microseconds; standing still unless a test moves it.
  clock = 0;
  readonly locks = new FakeLocks();

  constructor(token = "token-1") {
    this.token = token;
  }

  private async proof(challenge: string): Promise<string> {
    return createHmac("sha256", this.token).update(proofLabel + "\n" + host + "\n" + challenge + "\n").digest("hex");
  }

  fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    if (!this.up) throw new TypeError("Failed to fetch");
    const url = String(input);
    if (url.startsWith("/__orvel/prove?challenge=")) {
      const proof = await this.proof(url.slice("/__orvel/prove?challenge=".length));
      return new Response(JSON.stringify({ proof }), { status: 200 });
    }
    if (this.callsDown) throw new TypeError("Failed to fetch");
    const headers = { ...(init?.headers as Record<string, string>) };
    if (headers.Authorization !== "Bearer " + this.token) return new Response("", { status: 401 });
    const call = { body: JSON.parse(String(init?.body)), headers };
    this.calls.push(call);
    const { status, envelope, headers: answered } = this.answer(call);
    if (status === 0) throw new TypeError("Failed to fetch");
    return new Response(status === 202 ? "" : JSON.stringify(envelope ?? null), { status, headers: { "X-Orvel-Events-Sent": "0", ...answered } });
  };

  // The commands the shell was asked, in the order their requests came.
  commands(): string[] {
    return this.calls.map((call) => call.body.cmd);
  }

  // A tab of this address: its own session storage and events, this shell's local storage and locks.
  tab(options: { hash?: string; storageBlocked?: boolean; storageFull?: boolean } = {}): FakeTab {
    return new FakeTab(this, options.hash ?? "#token=" + this.token, Boolean(options.storageBlocked), Boolean(options.storageFull));
  }

  // The app went: every stream drops and nothing answers until it is back.
  stop() {
    this.up = false;
    for (const stream of this.streams.splice(0)) stream.fail();
  }
  start(token = this.token) {
    this.token = token;
    this.up = true;
  }
}

export class FakeEventSource implements EventSourceLike {
  static readonly CONNECTING = 0;
  readyState = 0;
  onmessage: ((message: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  private listeners = new Map<string, ((message: MessageEvent) => void)[]>();
  closed = false;

  constructor(
    readonly url: string,
    private shell: FakeBrowserShell,
  ) {
    queueMicrotask(() => {
      if (this.closed) return;
      if (!shell.up || shell.callsDown || !url.includes("token=" + encodeURIComponent(shell.token))) return this.fail();
      this.readyState = 1;
      shell.streams.push(this);
      this.emit("since", "0");
    });
  }
  addEventListener(type: string, listener: (message: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  emit(type: string, data: string) {
    for (const listener of this.listeners.get(type) ?? []) listener({ data, lastEventId: "" } as MessageEvent);
  }
  fail() {
    if (this.closed) return;
    this.readyState = 2;
    this.onerror?.(new Event("error"));
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

// Storage that reads but refuses every write, as a full one does.
function fullStorage(storage: MemoryStorage): Storage {
  return {
    getItem: (key: string) => storage.getItem(key),
    setItem: () => {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    },
  } as unknown as Storage;
}

export class FakeTab {
  readonly window = new EventTarget();
  readonly heard: { name: string; detail: unknown }[] = [];
  readonly sessionStorage = new MemoryStorage();
  readonly page: BrowserPage;

  constructor(shell: FakeBrowserShell, hash: string, storageBlocked: boolean, storageFull: boolean) {
    const location = { hash, pathname: "/", search: "", host, origin: "http://" + host };
    const blocked = () => {
      throw new DOMException("The operation is insecure.", "SecurityError");
    };
    for (const name of ["orvel:app-away", "orvel:held-behind", "orvel:not-sent", "orvel:session-refused", "orvel:session-renewed"])
      this.window.addEventListener(name, (event) => this.heard.push({ name, detail: (event as CustomEvent).detail }));
    const tab = this;
    this.page = {
      window: this.window as unknown as BrowserPage["window"],
      location,
      history: {
        state: null,
        replaceState: (_state: unknown, _unused: string, url?: string | URL | null) => {
          location.hash = String(url ?? "").includes("#") ? String(url).slice(String(url).indexOf("#")) : "";
        },
      },
      fetch: shell.fetch,
      EventSource: class extends FakeEventSource {
        constructor(url: string) {
          super(url, shell);
        }
      },
      crypto: settledCrypto,
      localStorage: storageBlocked ? blocked : () => (storageFull ? fullStorage(shell.localStorage) : (shell.localStorage as unknown as Storage)),
      sessionStorage: storageBlocked ? blocked : () => tab.sessionStorage as unknown as Storage,
      locks: shell.locks as unknown as LockManager,
      clock: () => shell.clock,
    };
  }

  // The last of the page's lines of one kind.
  last(name: string): unknown {
    return [...this.heard].reverse().find((event) => event.name === name)?.detail;
  }
}
