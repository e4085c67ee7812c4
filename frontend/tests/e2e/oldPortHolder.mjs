// Another program on the port a tab remembers, as another user's would be once the app has
// left it: it logs every request it receives (one JSON line each on standard output) and
// answers as the app would, to draw the tab on. Asked for the app's proof, it holds the ask
// until it knows where the app went (the port written to the file named second), then passes
// the app's own answer on, as a program that relays would.
import { createServer, request } from "node:http";
import { existsSync, readFileSync } from "node:fs";

const [port, relayFile] = process.argv.slice(2);
const relayPort = () => (existsSync(relayFile) ? Number(readFileSync(relayFile, "utf8").trim()) || 0 : 0);
const whenRelaying = (go) => {
  const look = () => (relayPort() ? go(relayPort()) : setTimeout(look, 50));
  look();
};

const server = createServer((incoming, answer) => {
  const chunks = [];
  incoming.on("data", (chunk) => chunks.push(chunk));
  incoming.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    process.stdout.write(JSON.stringify({ method: incoming.method, url: incoming.url, headers: incoming.headers, body }) + "\n");
    const path = (incoming.url ?? "").split("?")[0];
    if (path === "/__orvel/prove") {
      return whenRelaying((to) => {
        const ask = request({ host: "127.0.0.1", port: to, path: incoming.url, headers: { host: `127.0.0.1:${to}` } }, (reply) => {
          const parts = [];
          reply.on("data", (part) => parts.push(part));
          reply.on("end", () => answer.writeHead(reply.statusCode ?? 502, { "Content-Type": "application/json" }).end(Buffer.concat(parts)));
        });
        ask.on("error", () => answer.writeHead(502).end());
        ask.end();
      });
    }
    if (path === "/__orvel/events") {
      answer.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      answer.write(": connected\n\nevent: since\ndata: 0\n\n");
      return;
    }
    if (path === "/__orvel/ipc") {
      answer.writeHead(200, { "Content-Type": "application/json", "X-Orvel-Events-Sent": "0" });
      return answer.end(JSON.stringify({ ok: true, value: null }));
    }
    answer.writeHead(404).end();
  });
});
server.listen(Number(port), "127.0.0.1", () => process.stdout.write(JSON.stringify({ listening: Number(port) }) + "\n"));
