// The demo's MCP client: starts a quillpost server over stdio with the official SDK, shows what
// it offers and calls every tool once, printing each answer. Exits 1 when a call fails.
//
//   node demo.mjs <quillpost binary>
//
// The server inherits this process's environment (TG_APP_ID, TG_API_HASH, TG_SESSION_PATH and
// the sandbox settings).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node demo.mjs <quillpost binary>');
  process.exit(2);
}

const transport = new StdioClientTransport({ command: binary, args: [], env: { ...process.env }, stderr: 'inherit' });
const client = new Client({ name: 'quillpost-demo', version: '1.0.0' });
await client.connect(transport);
console.log('initialize: ok, capabilities:', Object.keys(client.getServerCapabilities() ?? {}).join(', '));
await client.ping();
console.log('ping: ok');
const { tools } = await client.listTools();
console.log(`tools/list: ${tools.length} tool(s)`);
for (const tool of tools) {
  console.log(`  ${tool.name}: ${tool.description}`);
}
// One call of every tool on the sandbox's demo account (Ada); the dialog tools address Grace by
// her username, and the forum by the name the dialog list gives it (it has no username).
const calls = [
  ['tg_me', {}],
  ['tg_dialogs', {}],
  ['tg_dialogs', { only_unread: true }],
  ['tg_dialog', { name: 'grace' }],
  ['tg_search', { query: 'build' }],
  ['tg_topics', { name: 'channel(4003)' }],
  ['tg_dialog', { name: 'channel(4003)', thread: 610 }],
  ['tg_send', { name: 'grace', text: 'A draft saved by the demo: nothing is sent.' }],
  ['tg_read', { name: 'grace' }],
];
let failed = 0;
for (const [name, args] of calls) {
  if (!tools.some((t) => t.name === name)) {
    console.log(`${name}: not offered`);
    failed++;
    continue;
  }
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) failed++;
  console.log(`tools/call ${name} ${JSON.stringify(args)}${result.isError ? ' (tool error)' : ''}:`);
  for (const item of result.content) console.log(`  ${item.text}`);
}
await client.close();
process.exit(failed ? 1 : 0);
