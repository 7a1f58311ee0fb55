// quillpost with the MCP clients of every era, against the sandbox data centre: the current
// official client (@modelcontextprotocol/client) in its auto mode, pinned to 2026-07-28 and in
// its legacy mode, and the v1 SDK client (@modelcontextprotocol/sdk). Each connects, lists the
// tools and calls every one; the clients themselves check each structuredContent against the
// tool's outputSchema. Then raw lines: string ids, a cancelled call (the sandbox's request log
// shows nothing sent after the cancellation) and the errors of stateless requests.
//
//   node eras.mjs <quillpost test build> <sandbox request log>
//
// The server inherits this process's environment (TG_* and the sandbox settings). The sandbox
// must delay the first contacts.resolveUsername answer by 1500 ms (the cancelled call waits on it).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as StdioClientTransportV1 } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, requestLog] = process.argv.slice(2);
if (!binary || !requestLog) {
  console.error('usage: node eras.mjs <quillpost> <request log>');
  process.exit(2);
}

const TOOLS = {
  tg_dialog: { title: 'Telegram: read a dialog', annotations: { readOnlyHint: true, openWorldHint: true } },
  tg_dialogs: { title: 'Telegram: list dialogs', annotations: { readOnlyHint: true, openWorldHint: true } },
  tg_me: { title: 'Telegram: my account', annotations: { readOnlyHint: true, openWorldHint: true } },
  tg_read: {
    title: 'Telegram: mark a dialog read',
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true },
  },
  tg_search: { title: 'Telegram: search messages', annotations: { readOnlyHint: true, openWorldHint: true } },
  tg_send: {
    title: 'Telegram: save a draft (never sends)',
    annotations: { readOnlyHint: false, destructiveHint: true, idempotentHint: true },
  },
  tg_topics: { title: 'Telegram: list forum topics', annotations: { readOnlyHint: true, openWorldHint: true } },
};
// tg_me without arguments: the clients leave "arguments" out.
const CALLS = [
  ['tg_me', undefined],
  ['tg_dialogs', { only_unread: true }],
  ['tg_dialog', { name: 'grace' }],
  ['tg_search', { query: 'build' }],
  ['tg_search', { name: 'grace', query: 'moth' }],
  ['tg_send', { name: 'grace', text: 'A draft from the interop test: nothing is sent.' }],
  ['tg_read', { name: 'grace' }],
  ['tg_topics', { name: 'channel(4003)' }],
];

const info = { name: 'quillpost-eras', version: '1.0.0' };
const env = { ...process.env };
const CLIENTS = [
  {
    name: 'current client, auto',
    version: '2026-07-28',
    make: () => [new Client(info, { versionNegotiation: { mode: 'auto' } }), new StdioClientTransport({ command: binary, env })],
  },
  {
    name: 'current client, pinned to 2026-07-28',
    version: '2026-07-28',
    make: () => [
      new Client(info, { versionNegotiation: { mode: { pin: '2026-07-28' } } }),
      new StdioClientTransport({ command: binary, env }),
    ],
  },
  {
    name: 'current client, legacy',
    version: '2025-11-25',
    make: () => [new Client(info, { versionNegotiation: { mode: 'legacy' } }), new StdioClientTransport({ command: binary, env })],
  },
  {
    name: 'v1 SDK client',
    version: '2025-11-25',
    make: () => [new ClientV1(info), new StdioClientTransportV1({ command: binary, env })],
  },
];

const checks = [];
async function check(name, fn) {
  try {
    await fn();
    checks.push([name, true]);
    console.log(`ok   ${name}`);
  } catch (e) {
    checks.push([name, false]);
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
  }
}

// One JSON-RPC line exchange with a server of our own, for what no client sends.
class Lines {
  constructor() {
    this.child = spawn(binary, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.answers = [];
    this.waiters = [];
    let buffer = '';
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      for (let nl; (nl = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(nl + 1)) {
        this.answers.push(buffer.slice(0, nl));
        this.waiters.shift()?.();
      }
    });
  }
  send(message) {
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
  }
  // The next answer line, as written.
  async next() {
    if (!this.answers.length) await new Promise((resolve) => this.waiters.push(resolve));
    return this.answers.shift();
  }
  close() {
    this.child.stdin.end();
    return new Promise((resolve) => this.child.on('close', resolve));
  }
}

const methodsLogged = () =>
  fs.readFileSync(requestLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((e) => e.event === 'request').map((e) => e.method);

// First, while the sandbox still delays the first name resolution.
await check('string ids and a cancelled call', async () => {
  const s = new Lines();
  try {
    s.send({ id: 'call-1', method: 'tools/call', params: { name: 'tg_dialog', arguments: { name: 'grace' } } });
    s.send({ id: 'p<1>', method: 'ping' });
    assert.equal(await s.next(), '{"id":"p\\u003c1\\u003e","jsonrpc":"2.0","result":{}}');
    // The call waits on its name resolution, which the sandbox holds back.
    const deadline = Date.now() + 20000;
    while (!methodsLogged().includes('contacts.resolveUsername')) {
      assert.ok(Date.now() < deadline, 'the call never asked for the name');
      await new Promise((r) => setTimeout(r, 20));
    }
    s.send({ method: 'notifications/cancelled', params: { requestId: 'call-1', reason: 'the person changed their mind' } });
    assert.equal(await s.next(), '{"error":{"code":-32000,"message":"request cancelled"},"id":"call-1","jsonrpc":"2.0"}');
    const logged = methodsLogged();
    assert.ok(!logged.includes('messages.getHistory'), `sent after the cancellation: ${logged}`);
  } finally {
    await s.close();
  }
});

await check('stateless requests: errors and discovery', async () => {
  const s = new Lines();
  const meta = (version) => ({
    'io.modelcontextprotocol/protocolVersion': version,
    'io.modelcontextprotocol/clientCapabilities': {},
  });
  try {
    s.send({ id: 1, method: 'tools/list', params: { _meta: meta('2099-01-01') } });
    const unsupported = JSON.parse(await s.next());
    assert.equal(unsupported.error.code, -32022);
    assert.deepEqual(unsupported.error.data,
      { supported: ['2026-07-28', '2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05'], requested: '2099-01-01' });
    s.send({ id: 2, method: 'tools/call', params: { name: 'tg_me', _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } } });
    assert.equal(JSON.parse(await s.next()).error.code, -32602);
    s.send({ id: 3, method: 'tools/call', params: { name: 'tg_nope', _meta: meta('2026-07-28') } });
    assert.equal(JSON.parse(await s.next()).error.code, -32602);
    s.send({ id: 4, method: 'ping', params: { _meta: meta('2026-07-28') } });
    assert.equal(JSON.parse(await s.next()).error.code, -32601);
    s.send({ id: 'server-discover-probe-1', method: 'server/discover', params: { _meta: meta('2026-07-28') } });
    const discover = JSON.parse(await s.next());
    assert.equal(discover.id, 'server-discover-probe-1');
    assert.equal(discover.result.resultType, 'complete');
    assert.equal(discover.result._meta['io.modelcontextprotocol/serverInfo'].name, 'quillpost');
  } finally {
    await s.close();
  }
});

for (const c of CLIENTS) {
  await check(c.name, async () => {
    const [client, transport] = c.make();
    const started = performance.now();
    await client.connect(transport, { timeout: 20000 });
    const connectMs = performance.now() - started;
    try {
      if (client.getNegotiatedProtocolVersion) assert.equal(client.getNegotiatedProtocolVersion(), c.version);
      assert.equal(client.getServerVersion()?.name, 'quillpost');
      assert.match(client.getInstructions() ?? '', /Nothing is ever sent/);
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), Object.keys(TOOLS));
      for (const t of tools) {
        assert.equal(t.title, TOOLS[t.name].title, t.name);
        assert.deepEqual(t.annotations, TOOLS[t.name].annotations, t.name);
        assert.equal(t.outputSchema?.type, 'object', t.name);
      }
      for (const [name, args] of CALLS) {
        const result = await client.callTool(args === undefined ? { name } : { name, arguments: args });
        assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
        assert.deepEqual(result.structuredContent, JSON.parse(result.content[0].text), name);
      }
    } finally {
      await client.close().catch(() => {});
    }
    console.log(`     connected in ${connectMs.toFixed(0)} ms`);
  });
}

const failed = checks.filter(([, ok]) => !ok).length;
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
