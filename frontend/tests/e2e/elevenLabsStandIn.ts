import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const hear = join(dirname(fileURLToPath(import.meta.url)), "hearRecording.py");

// A loopback stand-in for the ElevenLabs API, strict as its public rules are: every request needs the
// account's xi-api-key (401 otherwise); speech-to-text takes multipart/form-data with model_id and
// file (422 otherwise); text-to-speech takes a JSON body with text for a voice of the roster (422 or
// 404 otherwise); /v2/voices answers in pages; /v1/models lists the models. Uploaded speech is heard with pocketsphinx.
export interface ElevenLabsStandIn {
  url: string;
  // What was heard in each uploaded recording, in order.
  heard: { mimeType: string; bytes: number; text: string }[];
  refusals: { path: string; status: number; message: string }[];
  close(): Promise<void>;
}

const roster = [
  { voice_id: "v-adam", name: "Adam", category: "premade" },
  { voice_id: "v-rachel", name: "Rachel", category: "premade" },
];
const sttModels = new Set(["scribe_v1", "scribe_v2"]);

function body(request: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const parts: Buffer[] = [];
    request.on("data", (part: Buffer) => parts.push(part));
    request.on("end", () => resolve(Buffer.concat(parts)));
    request.on("error", reject);
  });
}

interface FormPart {
  name: string;
  fileName?: string;
  contentType?: string;
  data: Buffer;
}

function formParts(contentType: string, data: Buffer): FormPart[] | null {
  const boundary = /boundary="?([^";]+)"?/i.exec(contentType)?.[1];
  if (!/^multipart\/form-data/i.test(contentType) || !boundary) return null;
  const marker = Buffer.from(`--${boundary}`);
  const parts: FormPart[] = [];
  let start = data.indexOf(marker);
  if (start < 0) return null;
  for (;;) {
    start += marker.length;
    if (data.subarray(start, start + 2).toString() === "--") return parts;
    const headerEnd = data.indexOf("\r\n\r\n", start);
    const next = data.indexOf(marker, headerEnd);
    if (headerEnd < 0 || next < 0) return null;
    const headers = data.subarray(start, headerEnd).toString("latin1");
    const disposition = /content-disposition: *form-data; *name="([^"]*)"(?:; *filename="([^"]*)")?/i.exec(headers);
    if (!disposition) return null;
    parts.push({ name: disposition[1], fileName: disposition[2], contentType: /content-type: *([^\r\n]+)/i.exec(headers)?.[1], data: data.subarray(headerEnd + 4, next - 2) });
    start = next;
  }
}

export async function startElevenLabsStandIn(apiKey: string, speech: () => Buffer): Promise<ElevenLabsStandIn> {
  const heard: ElevenLabsStandIn["heard"] = [];
  const refusals: ElevenLabsStandIn["refusals"] = [];
  const folder = mkdtempSync(join(tmpdir(), "orvel-elevenlabs-"));
  const server = createServer(async (request: IncomingMessage, response: ServerResponse) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const received = await body(request);
    const detail = (status: number, code: string, message: string) => {
      refusals.push({ path: url.pathname, status, message });
      response.writeHead(status, { "content-type": "application/json" });
      response.end(JSON.stringify({ detail: { status: code, message } }));
    };
    if (request.headers["xi-api-key"] !== apiKey) return detail(401, "invalid_api_key", "Invalid API key");
    // The model list, a bare array: what a key check reads.
    if (request.method === "GET" && url.pathname === "/v1/models") {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify([
        { model_id: "eleven_multilingual_v2", name: "Eleven Multilingual v2", can_do_text_to_speech: true, languages: [{ language_id: "en", name: "English" }] },
        { model_id: "scribe_v1", name: "Scribe v1", can_do_text_to_speech: false, languages: [{ language_id: "en", name: "English" }] },
      ]));
      return;
    }
    if (request.method === "GET" && url.pathname === "/v2/voices") {
      const size = Number(url.searchParams.get("page_size") ?? "10");
      if (!Number.isInteger(size) || size < 1 || size > 100) return detail(422, "invalid_request", "page_size must be between 1 and 100");
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ voices: roster, has_more: false, total_count: roster.length, next_page_token: null }));
      return;
    }
    const tts = /^\/v1\/text-to-speech\/([^/]+)$/.exec(url.pathname);
    if (request.method === "POST" && tts) {
      let text: unknown;
      try {
        text = JSON.parse(received.toString("utf8")).text;
      } catch {
        return detail(422, "invalid_request", "Body must be JSON");
      }
      if (typeof text !== "string" || !text) return detail(422, "invalid_request", "Field required: text");
      if (!roster.some((voice) => voice.voice_id === decodeURIComponent(tts[1]))) return detail(404, "voice_not_found", "A voice with that id was not found.");
      response.writeHead(200, { "content-type": "audio/mpeg" });
      response.end(speech());
      return;
    }
    if (request.method === "POST" && url.pathname === "/v1/speech-to-text") {
      const parts = formParts(String(request.headers["content-type"] ?? ""), received);
      if (!parts) return detail(422, "invalid_request", "Body must be multipart/form-data");
      const file = parts.find((part) => part.name === "file" && part.fileName !== undefined);
      const model = parts.find((part) => part.name === "model_id")?.data.toString();
      if (!file || !model) return detail(422, "invalid_request", "Field required: model_id and file");
      if (!sttModels.has(model)) return detail(422, "invalid_request", "Unknown model_id");
      const path = join(folder, `upload-${heard.length}`);
      writeFileSync(path, file.data);
      const mimeType = file.contentType ?? "application/octet-stream";
      const { stdout } = await run("python3", [hear, path, mimeType]);
      const text = stdout.trim();
      heard.push({ mimeType, bytes: file.data.length, text });
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ language_code: "en", language_probability: 0.98, text, words: [] }));
      return;
    }
    detail(404, "not_found", "Not found");
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    heard,
    refusals,
    close: () =>
      new Promise((resolve) =>
        server.close(() => {
          rmSync(folder, { recursive: true, force: true });
          resolve();
        }),
      ),
  };
}
