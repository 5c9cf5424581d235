// A long stored test's RESULTS message taken from the real server by the npm package ws, every
// value of every channel compared with the data file's. The message (about 435 MB) is longer than
// a V8 string may be, so it stays a Buffer and its arrays are scanned piece by piece.
//
//   node large_results_ws.mjs <server url> <test ID> <data file> <channels, comma-separated> <downsample>...
import { readFileSync } from 'node:fs';

let WebSocket;
try {
  ({ default: WebSocket } = await import('ws'));
} catch {
  console.error('The npm package ws is missing: run tools/install-deps tests.');
  process.exit(1);
}

const WAIT_MS = 120000;
// Values are split from the message in pieces of about this many bytes.
const SCAN_BYTES = 4 * 1024 * 1024;
const FIXED_NUMBER = /^-?\d+\.\d{20}$/;

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${WAIT_MS} ms`)), WAIT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The data file's records (little-endian float32, one value per channel) as one array per channel.
function readColumns(dataPath, channelCount) {
  const bytes = readFileSync(dataPath);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const records = Math.floor(bytes.length / (4 * channelCount));
  const columns = Array.from({ length: channelCount }, () => new Float32Array(records));
  for (let record = 0; record < records; record++) {
    for (let channel = 0; channel < channelCount; channel++) {
      columns[channel][record] = view.getFloat32((record * channelCount + channel) * 4, true);
    }
  }
  return columns;
}

// As the server averages: each group summed in order in double, divided by its size, to float32.
function groupMeans(column, group) {
  if (group === 1) return column;
  const means = new Float32Array(Math.ceil(column.length / group));
  for (let mean = 0; mean < means.length; mean++) {
    const end = Math.min(column.length, (mean + 1) * group);
    let sum = 0;
    for (let i = mean * group; i < end; i++) sum += column[i];
    means[mean] = sum / (end - mean * group);
  }
  return means;
}

// Sends the request; resolves with the first two messages, the ACK and the RESULTS message.
async function fetchResults(url, request) {
  // ws refuses by default a message over 100 MiB; its default limit on fragments (16384) stays,
  // as the server sends a large message in frames of about a megabyte.
  const ws = new WebSocket(url, { maxPayload: 0 });
  const messages = [];
  const done = new Promise((resolve, reject) => {
    ws.on('message', (data, isBinary) => {
      messages.push({ data, isBinary });
      if (messages.length === 2) resolve(messages);
    });
    ws.on('error', reject);
    ws.on('close', (code) => reject(new Error(`closed (${code}) after ${messages.length} messages`)));
  });
  await withTimeout(new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  }), 'open');
  ws.send(JSON.stringify(request));
  try {
    return await withTimeout(done, 'RESULTS message');
  } finally {
    ws.close();
  }
}

// Where the array of a channel lies in the message: [first byte of its values, its ']').
function arrayBounds(message, name) {
  const key = Buffer.from(`"${name}":[`);
  const start = message.indexOf(key);
  assert(start >= 0, `no array ${name}`);
  assert(message.indexOf(key, start + 1) < 0, `two arrays ${name}`);
  const end = message.indexOf(']', start + key.length);
  assert(end >= 0, `array ${name} not closed`);
  return [start + key.length, end];
}

function checkValues(message, [from, to], expected, name) {
  let index = 0;
  for (let position = from; position < to;) {
    let stop = Math.min(to, position + SCAN_BYTES);
    if (stop < to) stop = message.lastIndexOf(',', stop);
    assert(stop > position, `${name}: a value longer than ${SCAN_BYTES} bytes`);
    for (const text of message.toString('latin1', position, stop).split(',')) {
      assert(FIXED_NUMBER.test(text), `${name}[${index}] is written ${JSON.stringify(text)}`);
      const value = Math.fround(parseFloat(text));
      assert(index < expected.length, `${name} has more than ${expected.length} values`);
      assert(value === expected[index], `${name}[${index}] is ${text}, the data file gives ${expected[index]}`);
      index++;
    }
    position = stop + 1;
  }
  assert(index === expected.length, `${name} has ${index} values, not ${expected.length}`);
}

async function checkFetch(url, testId, channels, columns, group) {
  const [ack, results] = await fetchResults(url, {
    Command: 'GETRESULTS', ID: testId, IncludeForceData: true, Downsample: group,
  });
  assert(!ack.isBinary && !results.isBinary, 'a binary message');
  const ackMessage = JSON.parse(ack.data.toString());
  assert(ackMessage.Command === 'ACK' && ackMessage.Result === 'OK', `first came ${ack.data}`);

  const message = results.data;
  const bounds = channels.map((name) => arrayBounds(message, name));
  channels.forEach((name, channel) => {
    checkValues(message, bounds[channel], groupMeans(columns[channel], group), name);
  });
  // The rest of the message, with the arrays emptied, is small enough to parse.
  const rest = [];
  let position = 0;
  for (const [from, to] of [...bounds].sort((a, b) => a[0] - b[0])) {
    rest.push(message.subarray(position, from));
    position = to;
  }
  rest.push(message.subarray(position));
  const head = JSON.parse(Buffer.concat(rest).toString());
  const length = Math.ceil(columns[0].length / group);
  assert(head.Command === 'RESULTS' && head.ID === testId, `RESULTS of ${head.ID}: ${head.Command}`);
  assert(head.Samples === length, `Samples ${head.Samples}, not ${length}`);
  assert(head.PacketNum === ackMessage.PacketNum + 1, `PacketNum ${head.PacketNum} after ${ackMessage.PacketNum}`);
  return message.length;
}

const [url, testId, dataPath, channelList, ...groups] = process.argv.slice(2);
const channels = channelList.split(',');
const columns = readColumns(dataPath, channels.length);
let failed = 0;
for (const group of groups.map(Number)) {
  const started = Date.now();
  try {
    const bytes = await checkFetch(url, testId, channels, columns, group);
    console.log(`PASS Downsample ${group}: ${bytes} bytes in ${Date.now() - started} ms`);
  } catch (error) {
    console.log(`FAIL Downsample ${group}: ${error.message}`);
    failed += 1;
  }
}
process.exit(failed ? 1 : 0);
