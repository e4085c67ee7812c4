import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { patience } from "../patience";

// A phone reaching the core the way a real one does: over HTTPS to a LAN proxy name (stunnel4
// in front of the paired-device listener), certified by a throw-away CA. The names resolve and
// the CA counts only inside the test's own network and mount namespace, where the prelude below
// binds the hosts file and the CA over the system's. The phone's keys, signatures and bodies come
// from the independent Python phone client.

const here = dirname(fileURLToPath(import.meta.url));
const repository = resolve(here, "..", "..", "..");
export const phoneClientScript = join(repository, "tests", "fixtures", "phone_client.py");
export const fakeTailscaleDir = join(repository, "tests", "fixtures", "fake_tailscale");
export const lanProxyUrl = "https://lan-proxy.test:8443";
// The listener's own port: free in a fresh namespace.
const listenerPort = 1456;
const proxyPort = 8443;

export const pkiVariable = "ORVEL_E2E_TLS_PKI";
export const lanPrelude = `mount --bind "$${pkiVariable}/hosts" /etc/hosts && mount --bind "$${pkiVariable}/ca.crt" /etc/ssl/certs/ca-certificates.crt`;

// What the LAN phone set-up needs on PATH, named when absent.
export function missingLanTools(): string {
  const absent = ["stunnel4", "openssl", "zbarimg", "python3", "mount"].filter((tool) => spawnSync("sh", ["-c", 'command -v "$0"', tool], { stdio: "ignore" }).status !== 0);
  if (absent.length) return `missing ${absent.join(", ")} (scripts/setup installs them)`;
  if (spawnSync("python3", ["-c", "import cryptography"], { stdio: "ignore" }).status !== 0) return "python3 lacks the cryptography module the phone client needs";
  return "";
}

function openssl(args: string[]) {
  const run = spawnSync("openssl", args, { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`openssl ${args.join(" ")} failed:\n${run.stderr}`);
}

// A CA and a server certificate for the LAN proxy name, and the hosts file that points it at
// loopback; the folder they are in.
export function makeLanPki(): string {
  const dir = mkdtempSync(join(tmpdir(), "orvel-e2e-pki-"));
  const p = (name: string) => join(dir, name);
  writeFileSync(p("server.ext"), "subjectAltName=DNS:lan-proxy.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  writeFileSync(p("hosts"), "127.0.0.1 localhost lan-proxy.test\n");
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl(["req", "-x509", ...ec, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=ORVEL throw-away test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  openssl(["req", ...ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=lan-proxy.test"]);
  openssl(["x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext")]);
  return dir;
}

function accepts(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), done(true)));
    socket.once("error", () => done(false));
  });
}

export interface TlsProxy {
  child: ChildProcess;
  exited: Promise<unknown>;
}

// stunnel4 terminating TLS with the test certificate and forwarding to the listener's port;
// ready once its accept port answers.
export async function startTlsProxy(pki: string): Promise<TlsProxy> {
  const config = join(pki, "stunnel.conf");
  writeFileSync(
    config,
    `foreground = quiet\npid =\noutput = ${join(pki, "stunnel.log")}\n[lan]\naccept = 127.0.0.1:${proxyPort}\nconnect = 127.0.0.1:${listenerPort}\ncert = ${join(pki, "server.crt")}\nkey = ${join(pki, "server.key")}\n`,
  );
  const child = spawn("stunnel4", [config], { stdio: "ignore" });
  const exited = new Promise((done) => child.once("exit", done));
  const deadline = Date.now() + patience;
  while (!(await accepts(proxyPort))) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`stunnel4 never accepted on ${proxyPort}`);
    await new Promise((done) => setTimeout(done, 50));
  }
  return { child, exited };
}

export async function stopTlsProxy(proxy: TlsProxy) {
  if (proxy.child.exitCode === null && proxy.child.signalCode === null) proxy.child.kill("SIGTERM");
  await proxy.exited;
}

// The core's environment for the LAN proxy: the fake tailscale first on PATH reporting itself
// stopped (the proxy is the only way in), and the proxy as the advertised address.
export function lanPhoneEnvironment(tailscaleState: string): NodeJS.ProcessEnv {
  writeFileSync(join(tailscaleState, "status.err"), "Tailscale is stopped.\n");
  writeFileSync(join(tailscaleState, "status.exit"), "1");
  return {
    PATH: `${fakeTailscaleDir}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    FAKE_TAILSCALE_DIR: tailscaleState,
    ORVEL_CONTINUITY_LAN_HTTPS_URLS: lanProxyUrl,
  };
}

export interface HttpsAnswer {
  status: number;
  body: any;
}

// A POST verified against the test CA alone, as the phone trusts only what the desktop's
// network presents under that name.
export function postHttps(pki: string, url: string, body: unknown, headers: Record<string, string> = {}): Promise<HttpsAnswer> {
  const text = JSON.stringify(body);
  return new Promise((done, failed) => {
    const sent = request(url, { method: "POST", ca: readFileSync(join(pki, "ca.crt")), headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text), ...headers }, timeout: patience }, (response) => {
      const chunks: Buffer[] = [];
      response.on("data", (chunk: Buffer) => chunks.push(chunk));
      response.on("end", () => {
        const raw = Buffer.concat(chunks).toString("utf8");
        let parsed: unknown = raw;
        try {
          parsed = JSON.parse(raw);
        } catch {
          // Not JSON: kept as the text it was.
        }
        done({ status: response.statusCode ?? 0, body: parsed });
      });
    });
    sent.once("timeout", () => sent.destroy(new Error(`POST ${url} timed out`)));
    sent.once("error", failed);
    sent.end(text);
  });
}

// The phone client kept running with --serve: one job per line.
export class PhoneClient {
  private readonly child: ChildProcess;
  private readonly answers: ((line: string) => void)[] = [];
  private readonly exited: Promise<unknown>;

  constructor() {
    this.child = spawn("python3", [phoneClientScript, "--serve"], { stdio: ["pipe", "pipe", "inherit"] });
    this.exited = new Promise((done) => this.child.once("exit", done));
    createInterface({ input: this.child.stdout! }).on("line", (line) => this.answers.shift()?.(line));
  }

  job(command: string, job: unknown): Promise<any> {
    return new Promise((done, failed) => {
      this.answers.push((line) => {
        const reply = JSON.parse(line);
        if ("error" in reply) failed(new Error(`phone client ${command}: ${reply.error}`));
        else done(reply.answer);
      });
      this.child.stdin!.write(`${JSON.stringify({ command, job })}\n`);
    });
  }

  async close() {
    this.child.stdin!.end();
    await this.exited;
  }
}

// What a phone reads from the pairing link it scanned: the server and the setup code.
export function readPairingLink(link: string): { server: string; setupCode: string } {
  const url = new URL(link);
  if (url.protocol !== "ombrel:") throw new Error(`not an Ombrel pairing link: ${link}`);
  const server = url.searchParams.get("u");
  const setupCode = url.searchParams.get("c");
  if (!server || !setupCode) throw new Error(`the pairing link lacks its server or setup code: ${link}`);
  return { server, setupCode };
}

const syncProtocol = { protocolId: "vaskerune.continuity.sync.v1", version: 1 };

// One phone, paired from a scanned link and then talking on its primary stream, every request
// signed by the phone client and sent through the LAN proxy.
export class LanPhone {
  readonly stream: string;
  desktopKey: any = null;
  private key: { privateKey: string; publicKey: any } | null = null;
  private server = "";
  private sessionId = "";
  private pushed = 0;
  private previousHash: string | null = null;
  private through = 0;
  private requests = 0;

  constructor(
    private readonly client: PhoneClient,
    private readonly pki: string,
    readonly accountRef: string,
    readonly deviceId: string,
  ) {
    this.stream = `stream.continuity.primary.${deviceId}`;
  }

  // Consumes the link's setup code, keeping the session and the desktop key the answer names.
  async pair(link: string): Promise<HttpsAnswer> {
    const { server, setupCode } = readPairingLink(link);
    this.server = server;
    this.key = await this.client.job("keygen", { algorithm: "Ed25519", keyId: `key.${this.deviceId}` });
    const body = await this.client.job("consume", {
      privateKey: this.key!.privateKey,
      publicKey: this.key!.publicKey,
      setupCode,
      accountRef: this.accountRef,
      requestedAt: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
      consumeId: `consume.${this.deviceId}`,
      deviceId: this.deviceId,
      displayName: "E2E Pixel",
    });
    const answer = await postHttps(this.pki, `${server}/v1/continuity/pairing/consume`, body);
    if (answer.status === 200) {
      this.sessionId = answer.body?.session?.sessionId ?? "";
      this.desktopKey = answer.body?.peerDevice?.publicKey ?? null;
    }
    return answer;
  }

  // Whether `served` carries a valid signature of the desktop key the consume answer named.
  async verifies(served: unknown): Promise<boolean> {
    if (!this.desktopKey) return false;
    return (await this.client.job("verify", { response: served, desktopKey: this.desktopKey })).ok === true;
  }

  private async signedPost(path: string, body: unknown, requestId: string, idempotencyKey?: string): Promise<HttpsAnswer> {
    const signed = await this.client.job("sign-request", {
      privateKey: this.key!.privateKey,
      keyId: this.key!.publicKey.keyId,
      sessionId: this.sessionId,
      accountRef: this.accountRef,
      requestId,
      requestedAt: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
      method: "POST",
      path,
      body,
      ...(idempotencyKey ? { idempotencyKey } : {}),
    });
    return postHttps(this.pki, `${this.server}${path}`, body, signed.headers);
  }

  // A signed push of `events` (entity, domain, event type, data), continuing the stream.
  async push(requestId: string, events: unknown[]): Promise<HttpsAnswer> {
    const body = await this.client.job("push", {
      privateKey: this.key!.privateKey,
      keyId: this.key!.publicKey.keyId,
      algorithm: "Ed25519",
      accountRef: this.accountRef,
      deviceId: this.deviceId,
      runtimeId: `runtime.${this.deviceId}`,
      streamId: this.stream,
      requestId,
      occurredAt: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
      firstSequence: this.pushed + 1,
      events,
      ...(this.previousHash ? { previousEventHash: this.previousHash } : {}),
    });
    const answer = await this.signedPost("/v1/continuity/sync/push", body, requestId, `idem.${requestId}`);
    if (answer.status === 202 && body.events.length) {
      this.pushed += body.events.length;
      this.previousHash = body.events[body.events.length - 1].integrity.contentHash;
    }
    return answer;
  }

  // The phone's own unpairing, through the device server's trust route.
  revokeSelf(requestId: string): Promise<HttpsAnswer> {
    return this.signedPost("/v1/continuity/pairing/trust", { accountRef: this.accountRef, deviceId: this.deviceId, state: "revoked" }, requestId);
  }

  // Pulls and acknowledges from the last acknowledged sequence until an event `matches`; that
  // event as served, or null after a bounded number of pages.
  // As a phone does, it pulls again a little later while the stream is empty: what the
  // page sent may still be on its way into the ledger when the first pull arrives.
  async pullUntil(matches: (event: any) => boolean, waitMs = 15_000): Promise<any> {
    const deadline = Date.now() + waitMs;
    for (let round = 0; round < 40; ++round) {
      const id = `pull.${this.through}.${++this.requests}`;
      const cursor = { streamId: this.stream, lastSequence: this.through, lastEventId: null, lastHlc: null, opaque: "cursor_start_0000" };
      const page = await this.signedPost("/v1/continuity/sync/pull", { ...syncProtocol, messageType: "pull", accountRef: this.accountRef, requestId: id, requestingDeviceId: this.deviceId, cursors: [cursor], limit: 100 }, id);
      if (page.status !== 200) throw new Error(`pull answered ${page.status}: ${JSON.stringify(page.body)}`);
      const events: any[] = page.body.events ?? [];
      if (!events.length) {
        if (Date.now() >= deadline) return null;
        await new Promise((resolve) => setTimeout(resolve, 250));
        continue;
      }
      const ackId = `ack.${id}`;
      const acked = await this.signedPost(
        "/v1/continuity/sync/ack",
        { ...syncProtocol, messageType: "ack", accountRef: this.accountRef, ackId, deviceId: this.deviceId, streamId: this.stream, acceptedThroughSequence: page.body.cursors[0].lastSequence, eventIds: events.map((event) => event.eventId), cursor: page.body.cursors[0], gaps: [] },
        ackId,
      );
      if (acked.status !== 200 || acked.body?.messageType !== "ackReceipt") throw new Error(`ack answered ${acked.status}: ${JSON.stringify(acked.body)}`);
      this.through = acked.body.acceptedThroughSequence ?? this.through;
      // The stream is shared: the phone's next event follows the newest one it has seen.
      for (const event of events)
        if (event.streamId === this.stream && event.streamSequence > this.pushed) {
          this.pushed = event.streamSequence;
          this.previousHash = event.integrity?.contentHash ?? this.previousHash;
        }
      const found = events.find(matches);
      if (found) return found;
    }
    return null;
  }
}
