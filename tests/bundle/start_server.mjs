// Starts the server of an unpacked Claude Desktop bundle the way the desktop app does: the
// command and environment that @anthropic-ai/mcpb's own getMcpConfigForManifest makes of the
// manifest, for the platform asked for, with the settings filled in. Then, as a client:
// initialize, the tool list, one tool call that works and one the allowlist refuses.
//   node start_server.mjs <bundle dir> <linux|win32> <settings JSON> [<wine>]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { getMcpConfigForManifest } = await import(
  path.join(root, 'bundle/node_modules/@anthropic-ai/mcpb/dist/index.js'));

const [dir, platform, settings, wine] = process.argv.slice(2);
const fail = (message) => {
  console.error(`bundle (${platform}): ${message}`);
  process.exit(1);
};

const manifest = JSON.parse(readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
const realPlatform = process.platform;
Object.defineProperty(process, 'platform', { value: platform });
const config = await getMcpConfigForManifest({
  manifest,
  extensionPath: dir,
  systemDirs: { HOME: process.env.HOME },
  userConfig: JSON.parse(settings),
  pathSeparator: '/',
});
Object.defineProperty(process, 'platform', { value: realPlatform });
if (!config) fail('no server configuration (a required setting missing?)');
const exe = platform === 'win32' ? 'quillpost.exe' : 'quillpost';
if (config.command !== path.join(dir, 'server', exe)) fail(`command ${config.command}`);
for (const [name, value] of Object.entries(config.env)) {
  if (value.includes('${')) fail(`${name} is left as ${value}`);
}

const [command, args] = wine ? [wine, [config.command, ...config.args]] : [config.command, config.args];
const child = spawn(command, args, { env: { ...process.env, ...config.env }, stdio: ['pipe', 'pipe', 'inherit'] });
const answers = readline.createInterface({ input: child.stdout });
const pending = new Map();
answers.on('line', (line) => {
  const message = JSON.parse(line);
  pending.get(message.id)?.(message);
});
let nextId = 1;
const request = (method, params) =>
  new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
const timer = setTimeout(() => fail('no answer within 60 s'), 60000);

const init = await request('initialize', {
  protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bundle-check', version: '1' },
});
if (!init.result?.protocolVersion) fail(`initialize: ${JSON.stringify(init)}`);
child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
// Read only: the tools that read.
const list = await request('tools/list', {});
const names = list.result.tools.map((t) => t.name).sort().join(' ');
if (names !== 'tg_dialog tg_dialogs tg_me tg_search tg_topics') fail(`tools: ${names}`);
const me = await request('tools/call', { name: 'tg_me', arguments: {} });
if (me.result?.isError || !me.result.content[0].text.includes('"username":"ada_l"')) {
  fail(`tg_me: ${JSON.stringify(me)}`);
}
const refused = await request('tools/call', { name: 'tg_dialog', arguments: { name: 'quillnews' } });
if (!refused.result?.isError || !refused.result.content[0].text.includes('dialog not allowed: quillnews')) {
  fail(`tg_dialog outside the allowlist: ${JSON.stringify(refused)}`);
}
child.stdin.end();
child.on('exit', (code) => {
  clearTimeout(timer);
  if (code !== 0) fail(`exit status ${code}`);
  console.log(`ok: the bundle's server on ${platform}: initialize, tools/list, tg_me, the allowlist`);
});
