// The demo's MCP client: starts a quillpost server over stdio with the official SDK, shows what
// it offers and calls every tool that needs no arguments.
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
const calls = [
  ['tg_me', {}],
  ['tg_dialogs', {}],
];
for (const [name, args] of calls) {
  if (!tools.some((t) => t.name === name)) continue;
  const result = await client.callTool({ name, arguments: args });
  console.log(`tools/call ${name}${result.isError ? ' (tool error)' : ''}:`);
  for (const item of result.content) console.log(`  ${item.text}`);
}
await client.close();
