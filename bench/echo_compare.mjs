// Compares the echo host program with an npm ws and a Python websockets echo server, all measured
// by the same node ws clients: round trips, bulk throughput and server memory per connection.
// Run by hand: node bench/echo_compare.mjs [path/to/ws_echo_host]
import { fork, spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(import.meta.url);
const ROOT = path.resolve(path.dirname(SCRIPT), '..');
// The ws already installed for the end-to-end tests, so nothing new has to be installed.
const requireE2e = createRequire(path.join(ROOT, 'tests/e2e/package.json'));
const WebSocket = requireE2e('ws');
const MAX_PAYLOAD = 64 * 1024 * 1024;

const SETTINGS = {
  runMs: Number(process.env.ECHO_RUN_MS ?? 3000),
  warmupMs: Number(process.env.ECHO_WARMUP_MS ?? 1000),
  runs: 3,
  workers: Number(process.env.ECHO_CLIENT_WORKERS ?? 5),
  bulkBytes: 16 * 1024 * 1024,
  bulkMessages: 7,
  // The client's JS masking loop needs a couple of messages before it is optimised.
  bulkWarmups: 2,
  idleConnections: 2000,
  roundConnections: 5000,
  rounds: 3,
  // Handshakes in flight per worker, so that no server's listen backlog decides the outcome.
  openConcurrency: 10,
};

const PYTHON_SERVER = `
import asyncio, sys, websockets

async def echo(ws):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass  # clients that drop the connection are expected here

async def main():
    # No keepalive pings: the other two servers send none either.
    async with websockets.serve(echo, "127.0.0.1", 0, compression=None, max_size=${MAX_PAYLOAD},
                                ping_interval=None) as server:
        print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.buffer.read)

asyncio.run(main())
`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// ---- the npm ws echo server, run as a child of this script ----

function runWsServer() {
  const server = new WebSocket.WebSocketServer({
    host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: MAX_PAYLOAD,
  });
  server.on('connection', (ws) => {
    ws.on('error', () => {}); // dropped clients reset their sockets
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
  server.on('listening', () => console.log(`port ${server.address().port}`));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

// ---- a client worker: holds connections and drives them on request ----

function openOne(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`, { perMessageDeflate: false, maxPayload: MAX_PAYLOAD });
    const connection = { ws, onMessage: null, onClose: null, closed: false };
    ws.on('message', (data, isBinary) => connection.onMessage?.(data, isBinary));
    ws.on('error', (error) => reject(error));
    ws.on('close', () => {
      connection.closed = true;
      connection.onClose?.();
    });
    ws.once('open', () => resolve(connection));
  });
}

async function openMany(connections, port, count, concurrency) {
  let started = 0;
  const lane = async () => {
    while (started < count) {
      started += 1;
      connections.push(await openOne(port));
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, count) }, lane));
}

function echoRun(connections, size, durationMs) {
  const payload = Buffer.alloc(size, 'x');
  return new Promise((resolve, reject) => {
    let count = 0;
    let active = connections.length;
    let last = 0;
    const cpu = process.cpuUsage();
    const start = performance.now();
    const deadline = start + durationMs;
    for (const connection of connections) {
      connection.onClose = () => reject(new Error('the server closed a connection during the run'));
      connection.onMessage = (data, isBinary) => {
        if (isBinary || data.length !== size) return reject(new Error(`echo of ${data.length} bytes, binary ${isBinary}`));
        count += 1;
        const now = performance.now();
        if (now < deadline) return connection.ws.send(payload, { binary: false });
        connection.onMessage = connection.onClose = null;
        last = Math.max(last, now);
        active -= 1;
        if (active === 0) {
          const used = process.cpuUsage(cpu);
          resolve({ count, ms: last - start, cpuMs: (used.user + used.system) / 1000 });
        }
      };
      connection.ws.send(payload, { binary: false });
    }
  });
}

async function bulkRun(connection, size, messages, warmups) {
  const payload = randomBytes(size);
  const times = [];
  let cpu;
  // The warm-up messages are checked byte for byte and not timed.
  for (let i = 0; i < warmups + messages; i += 1) {
    if (i === warmups) cpu = process.cpuUsage();
    const start = performance.now();
    const echo = await new Promise((resolve, reject) => {
      connection.onClose = () => reject(new Error('the server closed the connection'));
      connection.onMessage = (data, isBinary) => resolve({ data, isBinary });
      connection.ws.send(payload, { binary: true });
    });
    const ms = performance.now() - start;
    if (!echo.isBinary || echo.data.length !== size) throw new Error(`bulk echo of ${echo.data.length} bytes`);
    if (i < warmups && !echo.data.equals(payload)) throw new Error('bulk echo changed');
    if (i >= warmups) times.push(ms);
  }
  connection.onMessage = connection.onClose = null;
  const used = process.cpuUsage(cpu);
  return { times, cpuMs: (used.user + used.system) / 1000 };
}

async function dropAll(connections) {
  await Promise.all(connections.map((connection) => new Promise((resolve) => {
    if (connection.closed) return resolve();
    connection.onClose = resolve;
    connection.ws.terminate();
  })));
  connections.length = 0;
}

function runClientWorker() {
  const connections = [];
  const handlers = {
    open: ({ port, count, concurrency }) => openMany(connections, port, count, concurrency).then(() => ({})),
    echo: ({ size, durationMs }) => echoRun(connections, size, durationMs),
    bulk: ({ size, messages, warmups }) => bulkRun(connections[0], size, messages, warmups),
    drop: () => dropAll(connections).then(() => ({})),
  };
  process.on('message', async (request) => {
    if (request.cmd === 'exit') process.exit(0);
    try {
      process.send({ ok: true, ...(await handlers[request.cmd](request)) });
    } catch (error) {
      process.send({ ok: false, error: error.message });
    }
  });
}

// ---- the coordinator ----

function startWorker() {
  const child = fork(SCRIPT, ['--client'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const waiting = [];
  child.on('message', (reply) => waiting.shift()?.(reply));
  const call = (request, timeoutMs = 120000) => withTimeout(new Promise((resolve, reject) => {
    waiting.push((reply) => (reply.ok ? resolve(reply) : reject(new Error(reply.error))));
    child.send(request);
  }), timeoutMs, `reply to ${request.cmd}`);
  return { child, call };
}

async function startServer(kind, binary, root) {
  const options = { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, TALVON_ROOT: root } };
  const child = kind === 'ours' ? spawn(binary, [], options)
    : kind === 'ws' ? spawn(process.execPath, [SCRIPT, '--ws-server'], options)
      : spawn('/usr/bin/python3', ['-c', PYTHON_SERVER], options);
  const lines = createInterface({ input: child.stdout });
  const first = await withTimeout(new Promise((resolve) => lines.once('line', resolve)), 10000, `port from ${kind}`);
  const match = /^port (\d+)$/.exec(first);
  if (!match) throw new Error(`${kind} said: ${first}`);
  return { kind, child, pid: child.pid, port: Number(match[1]) };
}

async function stopServer(server) {
  // Each server ends when its standard input closes.
  const exited = new Promise((resolve) => server.child.once('exit', resolve));
  server.child.stdin.end();
  await withTimeout(exited, 15000, `${server.kind} exit`).catch(() => server.child.kill('SIGKILL'));
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function statusKib(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]);
}
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS;
}
const openFds = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// Spreads connections over the first `used` workers, as evenly as possible.
async function openSpread(workers, port, count, used = workers.length) {
  await Promise.all(workers.slice(0, used).map((worker, i) => worker.call({
    cmd: 'open', port, count: Math.floor(count / used) + (i < count % used ? 1 : 0), concurrency: SETTINGS.openConcurrency,
  })));
}
const dropEverywhere = (workers) => Promise.all(workers.map((worker) => worker.call({ cmd: 'drop' })));

// Waits until the server holds about `target` descriptors (it has accepted or released sockets).
async function settleFds(pid, target, rising) {
  const until = performance.now() + 20000;
  while (performance.now() < until && (rising ? openFds(pid) < target : openFds(pid) > target)) await sleep(100);
  await sleep(1000);
}

async function echoCase(server, workers, size, connections) {
  const used = connections === 1 ? 1 : workers.length;
  await openSpread(workers, server.port, connections, used);
  const active = workers.slice(0, used);
  const round = async (durationMs) => {
    const serverCpu = cpuMs(server.pid);
    const start = performance.now();
    const replies = await Promise.all(active.map((w) => w.call({ cmd: 'echo', size, durationMs }, durationMs + 60000)));
    const wallMs = performance.now() - start;
    return {
      rate: replies.reduce((sum, r) => sum + (r.count * 1000) / r.ms, 0),
      clientCpu: Math.max(...replies.map((r) => (100 * r.cpuMs) / r.ms)),
      serverCpu: (100 * (cpuMs(server.pid) - serverCpu)) / wallMs,
    };
  };
  await round(SETTINGS.warmupMs);
  const runs = [];
  for (let i = 0; i < SETTINGS.runs; i += 1) runs.push(await round(SETTINGS.runMs));
  await dropEverywhere(workers);
  return { value: median(runs.map((r) => r.rate)), runs };
}

async function bulkCase(server, workers) {
  await openSpread(workers, server.port, 1, 1);
  const reply = await workers[0].call({
    cmd: 'bulk', size: SETTINGS.bulkBytes, messages: SETTINGS.bulkMessages, warmups: SETTINGS.bulkWarmups,
  }, 300000);
  await dropEverywhere(workers);
  const rates = reply.times.map((ms) => SETTINGS.bulkBytes / 1e6 / (ms / 1000));
  const totalMs = reply.times.reduce((a, b) => a + b, 0);
  return { value: median(rates), runs: rates.map((rate) => ({ rate })), clientCpu: (100 * reply.cpuMs) / totalMs };
}

async function idleMemory(server, workers) {
  await sleep(1000);
  const fds = openFds(server.pid);
  const before = statusKib(server.pid, 'VmRSS');
  const start = performance.now();
  await openSpread(workers, server.port, SETTINGS.idleConnections);
  const openMs = performance.now() - start;
  await settleFds(server.pid, fds + SETTINGS.idleConnections, true);
  const after = statusKib(server.pid, 'VmRSS');
  await dropEverywhere(workers);
  return { value: (after - before) / SETTINGS.idleConnections, before, after, openMs };
}

async function memoryRounds(server, workers) {
  await sleep(1000);
  const fds = openFds(server.pid);
  const rounds = [{ after: statusKib(server.pid, 'VmRSS'), fdsAfter: fds }];
  for (let i = 0; i < SETTINGS.rounds; i += 1) {
    await openSpread(workers, server.port, SETTINGS.roundConnections);
    await settleFds(server.pid, fds + SETTINGS.roundConnections, true);
    const open = statusKib(server.pid, 'VmRSS');
    const fdsOpen = openFds(server.pid);
    await dropEverywhere(workers);
    await settleFds(server.pid, fds, false);
    rounds.push({ open, fdsOpen, after: statusKib(server.pid, 'VmRSS'), fdsAfter: openFds(server.pid) });
  }
  return rounds;
}

function attempt(fn) {
  return fn().catch((error) => ({ error: error.message }));
}

async function measure(kind, binary, root) {
  const workers = Array.from({ length: SETTINGS.workers }, startWorker);
  const results = {};
  const fresh = async (fn) => {
    // A fresh server for each part, so that one part's leftovers do not flatter the next.
    const server = await startServer(kind, binary, root);
    try {
      results.threads ??= statusKib(server.pid, 'Threads');
      return await attempt(() => fn(server));
    } finally {
      await dropEverywhere(workers).catch(() => {});
      await stopServer(server);
    }
  };
  results.idle = await fresh((server) => idleMemory(server, workers));
  results.rounds = await fresh((server) => memoryRounds(server, workers));
  await fresh(async (server) => {
    for (const size of [64, 65536]) {
      for (const connections of [1, 50]) {
        results[`echo-${size}-${connections}`] = await attempt(() => echoCase(server, workers, size, connections));
      }
    }
    results.bulk = await attempt(() => bulkCase(server, workers));
  });
  for (const worker of workers) worker.child.send({ cmd: 'exit' });
  return results;
}

async function main() {
  const binary = path.resolve(process.argv[2] ?? path.join(ROOT, 'build-19/bin/ws_echo_host'));
  const began = performance.now();
  const root = mkdtempSync(path.join(tmpdir(), 'talvon-echo-compare-'));
  const kinds = ['ours', 'ws', 'python'];
  const all = {};
  try {
    for (const kind of kinds) {
      process.stderr.write(`measuring ${kind} ...\n`);
      all[kind] = await measure(kind, binary, root);
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }

  const python = execFileSync('/usr/bin/python3', ['-c', 'import sys, websockets; print(sys.version.split()[0], websockets.__version__)'])
    .toString().trim().split(' ');
  console.log('settings');
  console.log(`  ours: ${binary}`);
  console.log(`  ws: ${requireE2e('ws/package.json').version} on node ${process.version}, no bufferutil`);
  console.log(`  python: websockets ${python[1]} on Python ${python[0]}, compression=None, ping_interval=None`);
  console.log(`  clients: node ws, perMessageDeflate off, ${SETTINGS.workers} worker processes (1 for single-connection cases)`);
  console.log(`  round trips: one message in flight per connection, ASCII text, median of ${SETTINGS.runs} runs of ${SETTINGS.runMs} ms after a ${SETTINGS.warmupMs} ms warm-up`);
  console.log(`  bulk: ${SETTINGS.bulkBytes} B binary, one connection, one in flight, median of ${SETTINGS.bulkMessages} echoes after ${SETTINGS.bulkWarmups} untimed (MB/s = 10^6 B of payload sent per second)`);
  console.log(`  memory: VmRSS; ${SETTINGS.idleConnections} idle connections; ${SETTINGS.rounds} rounds of ${SETTINGS.roundConnections} connections opened then destroyed; each part on a fresh server`);
  console.log(`  machine: ${cpus().length} x ${cpus()[0].model}, load average at start ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log(`  server threads: ${kinds.map((k) => `${k} ${all[k].threads}`).join(', ')}`);
  console.log('');

  const fmt = (n, digits = 0) => (n === undefined || Number.isNaN(n) ? 'n/a' : n.toFixed(digits));
  const rows = [];
  const row = (name, pick, digits = 0) => {
    const values = kinds.map((k) => pick(all[k]));
    const ratio = values[0] !== undefined && values[1] ? values[0] / values[1] : undefined;
    rows.push([name, ...values.map((v) => fmt(v, digits)), fmt(ratio, 2)]);
  };
  for (const size of [64, 65536]) {
    for (const connections of [1, 50]) {
      row(`round trips/s, ${size === 64 ? '64 B' : '64 KiB'}, ${connections} conn`, (r) => r[`echo-${size}-${connections}`].value);
    }
  }
  row('16 MiB binary, MB/s', (r) => r.bulk.value, 1);
  row('KiB per idle connection', (r) => r.idle.value, 1);
  row('RSS before rounds, KiB', (r) => r.rounds[0]?.after);
  for (let i = 1; i <= SETTINGS.rounds; i += 1) {
    row(`RSS with ${SETTINGS.roundConnections} open, round ${i}, KiB`, (r) => r.rounds[i]?.open);
    row(`RSS after round ${i}, KiB`, (r) => r.rounds[i]?.after);
  }
  const header = ['case', ...kinds, 'ours/ws'];
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  rows.forEach((r) => console.log(line(r)));

  console.log('');
  console.log('details (each run: rate, busiest client worker CPU %, server CPU %)');
  let saturated = false;
  for (const kind of kinds) {
    const r = all[kind];
    for (const [key, value] of Object.entries(r)) {
      if (value?.error) console.log(`  ${kind} ${key}: FAILED ${value.error}`);
    }
    for (const key of Object.keys(r).filter((k) => k.startsWith('echo-') && r[k].runs)) {
      const runs = r[key].runs.map((x) => `${fmt(x.rate)} (${fmt(x.clientCpu)}%, ${fmt(x.serverCpu)}%)`);
      if (r[key].runs.some((x) => x.clientCpu > 90)) saturated = true;
      console.log(`  ${kind} ${key}: ${runs.join('  ')}`);
    }
    if (r.bulk.runs) {
      if (r.bulk.clientCpu > 90) saturated = true;
      console.log(`  ${kind} bulk MB/s: ${r.bulk.runs.map((x) => fmt(x.rate, 1)).join(' ')} (client worker ${fmt(r.bulk.clientCpu)}%)`);
    }
    if (r.idle.before !== undefined) {
      console.log(`  ${kind} idle: RSS ${r.idle.before} -> ${r.idle.after} KiB, ${SETTINGS.idleConnections} opened in ${fmt(r.idle.openMs)} ms`);
    }
    if (Array.isArray(r.rounds)) {
      console.log(`  ${kind} rounds, server descriptors: ${r.rounds.map((x) => (x.fdsOpen ? `${x.fdsOpen} open -> ${x.fdsAfter}` : `${x.fdsAfter}`)).join(', ')}`);
    }
  }
  console.log(saturated
    ? '  WARNING: a client worker used more than 90% of a core in some run; the client may have limited it'
    : '  no client worker went above 90% of a core');
  console.log(`total time ${fmt((performance.now() - began) / 1000, 1)} s`);
}

if (process.argv[2] === '--ws-server') runWsServer();
else if (process.argv[2] === '--client') runClientWorker();
else await main();
