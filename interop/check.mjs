// Drives a quillpost MCP server with the official MCP TypeScript SDK client over stdio.
//
//   node check.mjs <server binary> [server args...]
//
// The server gets TG_APP_ID, TG_API_HASH and TG_SESSION_PATH (an existing, empty temp file).
// Checks initialize (server info, protocol version, capabilities; a later initialize at
// 2024-11-05 gets the answer of that revision), ping, prompts and resources,
// the error answer form, and tools/list: every listed tool is validated against the schema
// rules; once the program's tg_ tools are present their exact names and descriptions are too.
// A tool named "echo" (the test server's) is also called.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { InitializeResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const [binary, ...serverArgs] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node check.mjs <server binary> [args...]');
  process.exit(2);
}

const SCHEMA_ID = 'https://json-schema.org/draft/2020-12/schema';
const PROGRAM_TOOLS = [
  ['tg_dialog', 'Get messages of telegram dialog (channel, user)'],
  ['tg_dialogs', 'Get list of telegram dialogs (chats, channels, users)'],
  ['tg_me', 'Get current telegram account info'],
  ['tg_read', 'Mark dialog messages as read (channel, user)'],
  ['tg_search', 'Search messages in one dialog or in all dialogs'],
  ['tg_send', 'Send draft message to dialog (channel, user)'],
  ['tg_topics', 'List the topics of a forum group'],
];
const PROGRAM_SCHEMAS = {
  tg_me: { properties: {}, required: undefined },
  tg_dialogs: {
    properties: {
      offset: { type: 'string', description: 'Offset for continuation' },
      only_unread: { type: 'boolean', description: 'Include only dialogs with unread mark' },
    },
    required: undefined,
  },
  tg_dialog: {
    properties: {
      name: { type: 'string', description: 'Name of the dialog' },
      offset: { type: 'integer', description: 'Offset for continuation' },
      thread: { type: 'integer', description: 'Topic ID or message ID of a thread' },
    },
    required: ['name'],
  },
  tg_topics: {
    properties: {
      name: { type: 'string', description: 'Name of the dialog' },
      offset: { type: 'string', description: 'Offset for continuation' },
    },
    required: ['name'],
  },
  tg_send: {
    properties: {
      name: { type: 'string', description: 'Name of the dialog' },
      text: { type: 'string', description: 'Plain text of the message' },
      thread: { type: 'integer', description: 'Topic ID or message ID of a thread' },
      reply_to: { type: 'integer', description: 'ID of the message the draft replies to' },
    },
    required: ['name', 'text'],
  },
  tg_read: {
    properties: {
      name: { type: 'string', description: 'Name of the dialog' },
      thread: { type: 'integer', description: 'Topic ID or message ID of a thread' },
    },
    required: undefined,
  },
  tg_search: {
    properties: {
      query: { type: 'string', description: 'Text to search for' },
      name: { type: 'string', description: 'Name of the dialog; all dialogs when absent' },
      from: { type: 'string', description: 'Sender of the messages, named as a dialog (only with name)' },
      thread: { type: 'integer', description: 'Topic ID or message ID of a thread (only with name)' },
      since: { type: 'string', description: 'First day, YYYY-MM-DD (local time)' },
      until: { type: 'string', description: 'Last day, YYYY-MM-DD (local time)' },
      offset: { type: 'string', description: 'Offset for continuation' },
    },
    required: ['query'],
  },
};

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

function validateTool(tool) {
  assert.equal(typeof tool.name, 'string');
  assert.equal(typeof tool.description, 'string');
  const s = tool.inputSchema;
  // The SDK re-creates the objects it validates, so member order is checked by the unit tests.
  assert.deepEqual(Object.keys(s).sort(), ['$schema', 'properties', ...(s.required ? ['required'] : []), 'type'],
    `${tool.name}: schema members`);
  assert.equal(s.$schema, SCHEMA_ID);
  assert.equal(s.type, 'object');
  for (const [key, prop] of Object.entries(s.properties)) {
    assert.deepEqual(Object.keys(prop).sort(), ['description', 'type'], `${tool.name}.${key}`);
    assert.ok(['string', 'integer', 'boolean'].includes(prop.type), `${tool.name}.${key} type`);
    assert.equal(typeof prop.description, 'string');
  }
  for (const key of s.required ?? []) assert.ok(key in s.properties, `${tool.name}: required ${key}`);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillpost-interop-'));
const sessionPath = path.join(dir, 'session.json');
fs.writeFileSync(sessionPath, '', { mode: 0o600 });

const transport = new StdioClientTransport({
  command: binary,
  args: serverArgs,
  env: { TG_APP_ID: '12345', TG_API_HASH: '0123456789abcdef0123456789abcdef', TG_SESSION_PATH: sessionPath },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (d) => { stderr += d; });
const client = new Client({ name: 'quillpost-interop', version: '1.0.0' });
const options = { timeout: 20000 };

try {
  await check('initialize', async () => {
    await client.connect(transport, options);
    // The client asks for 2025-11-25: quillpost names itself, the test server has no name.
    assert.ok(['', 'quillpost'].includes(client.getServerVersion().name), client.getServerVersion().name);
    assert.deepEqual(client.getServerCapabilities(), {
      prompts: { listChanged: false },
      resources: { listChanged: false },
      tools: { listChanged: false },
    });
    const again = await client.request(
      { method: 'initialize', params: { protocolVersion: '2099-01-01', capabilities: {}, clientInfo: { name: 'x', version: '1' } } },
      InitializeResultSchema, options);
    assert.equal(again.protocolVersion, '2025-11-25');
    const old = await client.request(
      { method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'x', version: '1' } } },
      InitializeResultSchema, options);
    assert.deepEqual(old, {
      capabilities: { prompts: { listChanged: false }, resources: { listChanged: false }, tools: { listChanged: false } },
      protocolVersion: '2024-11-05',
      serverInfo: { name: '', version: '' },
    });
  });

  await check('ping', async () => {
    assert.deepEqual(await client.ping(options), {});
  });

  await check('prompts and resources', async () => {
    assert.deepEqual(await client.listPrompts(undefined, options), { prompts: [] });
    assert.deepEqual(await client.listResources(undefined, options), { resources: [] });
    await assert.rejects(client.getPrompt({ name: 'p<1>' }, options), (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, -32000);
      assert.match(e.message, /unknown prompt: p<1>/);
      return true;
    });
  });

  await check('tools/list', async () => {
    const { tools, nextCursor } = await client.listTools(undefined, options);
    assert.equal(nextCursor, undefined);
    const names = tools.map((t) => t.name);
    assert.deepEqual(names, [...names].sort(), 'sorted by name');
    tools.forEach(validateTool);
    if (names.some((n) => n.startsWith('tg_'))) {
      assert.deepEqual(tools.map((t) => [t.name, t.description]), PROGRAM_TOOLS);
      for (const t of tools) {
        assert.deepEqual(t.inputSchema.properties, PROGRAM_SCHEMAS[t.name].properties, t.name);
        assert.deepEqual(t.inputSchema.required, PROGRAM_SCHEMAS[t.name].required, t.name);
      }
    }
    if (names.includes('echo')) {
      const ok = await client.callTool({ name: 'echo', arguments: { name: 'a<b', text: '\u{1F600}' } }, undefined, options);
      assert.deepEqual(ok, { content: [{ type: 'text', text: 'a<b\u{1F600}' }], isError: false });
      const bad = await client.callTool({ name: 'echo', arguments: { name: 5 } }, undefined, options);
      assert.equal(bad.isError, true);
      assert.match(bad.content[0].text, /^failed to unmarshal arguments: /);
    }
  });
} finally {
  await client.close().catch(() => {});
  fs.rmSync(dir, { recursive: true, force: true });
}

const failed = checks.filter(([, ok]) => !ok).length;
if (failed && stderr) console.log(`server stderr:\n${stderr}`);
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
