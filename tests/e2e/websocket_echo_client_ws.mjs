// The transport's client (ws_client_probe) against real servers of the npm package ws: plain
// ws://, the URL in upper case, wss:// with a client certificate that the server requires and
// verifies against the test CA, and a server that refuses the handshake with 400.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';

let WebSocketServer;
try {
  ({ WebSocketServer } = await import('ws'));
} catch {
  console.error('The npm package ws is missing: run tools/install-deps tests.');
  process.exit(1);
}

const WAIT_MS = 120000;
const CERTIFICATE_SCRIPT = new URL('../websocket/make-test-certificates', import.meta.url).pathname;

function echoServer(httpServer, options = {}) {
  const wss = new WebSocketServer({ server: httpServer, maxPayload: 64 * 1024 * 1024, ...options });
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
      if (!isBinary && data.toString() === 'please-close') ws.close();
      else ws.send(data, { binary: isBinary });
    });
  });
  return new Promise((resolve) => httpServer.listen(0, '127.0.0.1', () => resolve(httpServer.address().port)));
}

function probe(binary, folder, args) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, { cwd: folder, stdio: ['ignore', 'inherit', 'inherit'] });
    const timer = setTimeout(() => {
      console.log(`FAIL ${args[0]}: the probe did not end within ${WAIT_MS} ms`);
      child.kill('SIGKILL');
    }, WAIT_MS);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

const binary = path.resolve(process.argv[2]);
const folder = mkdtempSync(path.join(tmpdir(), 'talvon-e2e-'));
execFileSync(CERTIFICATE_SCRIPT, [folder], { timeout: WAIT_MS });
const file = (name) => readFileSync(path.join(folder, name));

const plain = createHttpServer();
const secure = createHttpsServer({
  key: file('server-key.pem'),
  passphrase: 'lumdrafin-plorak-tuzag',
  cert: file('server-crt.pem'),
  ca: file('ca.pem'),
  requestCert: true,
  rejectUnauthorized: true,
});
const refusing = createHttpServer();
const plainPort = await echoServer(plain);
const securePort = await echoServer(secure);
const refusingPort = await echoServer(refusing, { verifyClient: (_info, done) => done(false, 400) });

const runs = [
  ['ws://127.0.0.1', String(plainPort)],
  ['WS://LOCALHOST', String(plainPort)],
  ['wss://localhost', String(securePort)],
  ['ws://localhost', String(refusingPort), '--refused'],
];
let failed = 0;
for (const args of runs) {
  if ((await probe(binary, folder, args)) !== 0) failed += 1;
}
for (const server of [plain, secure, refusing]) {
  server.closeAllConnections?.();
  server.close();
}
rmSync(folder, { recursive: true, force: true });
console.log(`${runs.length - failed} runs passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
