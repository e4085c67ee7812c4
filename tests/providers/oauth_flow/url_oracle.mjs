// Expected URL parses for the OAuth redirect and callback tests, from Node's
// WHATWG URL parser. Reads a JSON array of texts on standard input and writes one
// JSON array: for each text either {"ok": false} or its parts.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(0, 'utf8'));
const answers = inputs.map((text) => {
  let url;
  try {
    url = new URL(text);
  } catch {
    return { ok: false };
  }
  return {
    ok: true,
    href: url.href,
    scheme: url.protocol.slice(0, -1),
    host: url.hostname,
    port: url.port,
    path: url.pathname,
    params: [...new URLSearchParams(url.search)],
  };
});
process.stdout.write(JSON.stringify(answers));
