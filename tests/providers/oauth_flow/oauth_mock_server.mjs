// An OAuth 2 authorization server on loopback for the sign-in flow tests
// (authorization code with PKCE). Usage: node oauth_mock_server.mjs <node_modules>
// Prints "PORT <n>" once listening. Besides the server's own endpoints:
//   GET  /test/token-requests   -> {"count": n}: POSTs to /token seen so far
//   POST /test/next-token-answer {"status": n, "body": "<raw text>"}: the next
//        /token request gets exactly that answer instead of a token
// /oauth/authorize and /oauth/token (the OpenAI sign-in host's paths) are served
// as /authorize and /token.
// Ends by itself after two minutes.
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = process.argv[2];
const { OAuth2Server } = await import(
  pathToFileURL(path.join(modules, 'oauth2-mock-server', 'dist', 'index.mjs')).href
);

const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
const handler = server.service.requestHandler;

let tokenRequests = 0;
let nextTokenAnswer = null;

const readBody = (req) =>
  new Promise((resolve) => {
    let text = '';
    req.on('data', (chunk) => (text += chunk));
    req.on('end', () => resolve(text));
  });

const front = http.createServer(async (req, res) => {
  if (req.url.startsWith('/oauth/authorize') || req.url.startsWith('/oauth/token')) req.url = req.url.slice(6);
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/test/token-requests') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ count: tokenRequests }));
    return;
  }
  if (url.pathname === '/test/next-token-answer' && req.method === 'POST') {
    nextTokenAnswer = JSON.parse(await readBody(req));
    res.end('{}');
    return;
  }
  if (url.pathname === '/token' && req.method === 'POST') {
    tokenRequests += 1;
    if (nextTokenAnswer) {
      const answer = nextTokenAnswer;
      nextTokenAnswer = null;
      await readBody(req);
      res.statusCode = answer.status;
      res.setHeader('Content-Type', 'application/json');
      res.end(answer.body);
      return;
    }
  }
  handler(req, res);
});

front.listen(0, '127.0.0.1', () => {
  server.issuer.url = `http://127.0.0.1:${front.address().port}`;
  process.stdout.write(`PORT ${front.address().port}\n`);
});
setTimeout(() => process.exit(0), 120_000).unref();
process.on('SIGTERM', () => process.exit(0));
