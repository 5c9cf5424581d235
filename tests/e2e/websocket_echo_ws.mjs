// The transport's echo host exercised by a real client: the npm package ws. With --tls the host
// serves wss:// and the client verifies it against the test CA.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

let WebSocket;
try {
  ({ default: WebSocket } = await import('ws'));
} catch {
  console.error('The npm package ws is missing: run tools/install-deps tests.');
  process.exit(1);
}

const SIZES = [0, 125, 126, 1400, 65535, 65536, 16 * 1024 * 1024];
const WAIT_MS = 60000;
const TLS = process.argv.includes('--tls');
const CERTIFICATE_SCRIPT = new URL('../websocket/make-test-certificates', import.meta.url).pathname;
// Set once the certificates are made: the client's TLS options.
let tlsOptions = {};

function utf8Text(size) {
  const pattern = 'a\u00e9\u20ac\u{1F600}z';
  const unit = Buffer.byteLength(pattern);
  const text = pattern.repeat(Math.floor(size / unit));
  return text + 'x'.repeat(size - Buffer.byteLength(text));
}

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${WAIT_MS} ms`)), WAIT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A connection whose events are queued, so that each can be awaited in turn.
async function connect(port) {
  const ws = new WebSocket(`${TLS ? 'wss' : 'ws'}://localhost:${port}/echo`, {
    maxPayload: 64 * 1024 * 1024,
    ...tlsOptions,
  });
  const queues = { message: [], pong: [], close: [] };
  const waiters = { message: [], pong: [], close: [] };
  const push = (name, value) => {
    const waiter = waiters[name].shift();
    if (waiter) waiter(value);
    else queues[name].push(value);
  };
  ws.on('message', (data, isBinary) => push('message', { data, isBinary }));
  ws.on('pong', (data) => push('pong', data));
  ws.on('close', (code, reason) => push('close', { code, reason: reason.toString() }));
  const next = (name) =>
    withTimeout(
      queues[name].length ? Promise.resolve(queues[name].shift()) : new Promise((r) => waiters[name].push(r)),
      name,
    );
  await withTimeout(new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  }), 'open');
  return { ws, next };
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

async function echoOfEachSize(port) {
  const { ws, next } = await connect(port);
  for (const size of SIZES) {
    const text = Buffer.from(utf8Text(size));
    ws.send(text, { binary: false });
    const textAnswer = await next('message');
    assert(!textAnswer.isBinary, `text of ${size} bytes came back as binary`);
    assert(textAnswer.data.equals(text), `text of ${size} bytes changed`);

    const data = randomBytes(size);
    ws.send(data, { binary: true });
    const binaryAnswer = await next('message');
    assert(binaryAnswer.isBinary, `binary of ${size} bytes came back as text`);
    assert(binaryAnswer.data.equals(data), `binary of ${size} bytes changed`);
  }
  ws.close();
  await next('close');
}

async function fragmentsWithAPingBetween(port) {
  const { ws, next } = await connect(port);
  ws.send('Hel', { fin: false });
  ws.ping('between fragments');
  ws.send('lo', { fin: true });
  const pong = await next('pong');
  assert(pong.toString() === 'between fragments', `pong carried ${pong}`);
  const answer = await next('message');
  assert(!answer.isBinary && answer.data.toString() === 'Hello', `got ${answer.data}`);

  const parts = [randomBytes(70000), randomBytes(1400), randomBytes(3)];
  parts.forEach((part, i) => ws.send(part, { binary: true, fin: i === parts.length - 1 }));
  const joined = await next('message');
  assert(joined.isBinary && joined.data.equals(Buffer.concat(parts)), 'fragmented binary changed');
  ws.close();
  await next('close');
}

async function pingPong(port) {
  const { ws, next } = await connect(port);
  ws.ping(Buffer.from('are you there'));
  assert((await next('pong')).toString() === 'are you there', 'pong payload differs');
  ws.close();
  await next('close');
}

async function clientClose(port) {
  const { ws, next } = await connect(port);
  ws.close(1000, 'bye');
  const { code } = await next('close');
  // The server answers with a close frame without a status code.
  assert(code === 1005, `close code ${code}`);
}

async function serverClose(port) {
  const { ws, next } = await connect(port);
  ws.send('please-close');
  const { code } = await next('close');
  assert(code === 1005, `close code ${code}`);
}

// The client misbehaves and goes on sending: the host's close frame must still reach it, not a
// reset that destroys it.
async function closeCodeWhileSending(port, misbehave, expected) {
  const { ws, next } = await connect(port);
  ws.on('error', () => {}); // the close code below is what counts
  misbehave(ws);
  for (let i = 0; i < 200 && ws.readyState === ws.OPEN; i += 1) ws.send(randomBytes(65536));
  const { code } = await next('close');
  assert(code === expected, `close code ${code}, expected ${expected}`);
}

async function tooBigWhileSending(port) {
  await closeCodeWhileSending(port, (ws) => ws.send(Buffer.alloc(16 * 1024 * 1024 + 1)), 1009);
}

async function protocolErrorWhileSending(port) {
  // A masked continuation frame with nothing to continue, written past the library's checks.
  const frame = Buffer.from([0x80, 0x82, 1, 2, 3, 4, 0x6f ^ 1, 0x6b ^ 2]);
  await closeCodeWhileSending(port, (ws) => ws._socket.write(frame), 1002);
}

async function startEchoHost(binary, root) {
  const tlsFolder = path.join(root, 'tls');
  if (TLS) {
    mkdirSync(tlsFolder);
    execFileSync(CERTIFICATE_SCRIPT, [tlsFolder], { timeout: WAIT_MS });
    const file = (name) => readFileSync(path.join(tlsFolder, name));
    tlsOptions = {
      ca: file('ca.pem'), cert: file('client-crt.pem'), key: file('client-key.pem'), passphrase: 'vormplated-gusnir-ohbl',
    };
  }
  const host = spawn(path.resolve(binary), TLS ? ['--tls'] : [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, TALVON_ROOT: root },
    cwd: TLS ? tlsFolder : undefined,
  });
  const lines = createInterface({ input: host.stdout });
  const first = await withTimeout(new Promise((resolve) => lines.once('line', resolve)), 'port from the echo host');
  const match = /^port (\d+)$/.exec(first);
  if (!match) throw new Error(`the echo host said: ${first}`);
  return { host, port: Number(match[1]) };
}

const root = mkdtempSync(path.join(tmpdir(), 'talvon-e2e-'));
const { host, port } = await startEchoHost(process.argv[2], root);
const results = [];
for (const check of [echoOfEachSize, fragmentsWithAPingBetween, pingPong, clientClose, serverClose, tooBigWhileSending,
  protocolErrorWhileSending]) {
  try {
    await check(port);
    results.push([check.name, null]);
  } catch (error) {
    results.push([check.name, error.message]);
  }
}
// The host ends when its standard input closes.
host.stdin.end();
const exited = new Promise((resolve) => host.once('exit', resolve));
await withTimeout(exited, 'echo host exit').catch(() => host.kill('SIGKILL'));
rmSync(root, { recursive: true, force: true });

let failed = 0;
for (const [name, error] of results) {
  console.log(error === null ? `PASS ${name}` : `FAIL ${name}: ${error}`);
  if (error !== null) failed += 1;
}
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
