'use strict';
// Runs after npm has installed the package (and, before it, the platform's binary package).
// Where the platform allows, the launcher bin/quillpost is replaced by the native binary
// itself, so that the installed command starts without Node.js. Local file operations only:
// nothing is downloaded. When anything is missing, the launcher stays and reports at run time.
const fs = require('fs');
const path = require('path');
const { binaryPath } = require('./lib/platform.js');

function isElf(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const head = Buffer.alloc(4);
    return fs.readSync(fd, head, 0, 4, 0) === 4 && head.equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
  } finally {
    fs.closeSync(fd);
  }
}

function main() {
  // Windows starts commands through npm's .cmd shims, which need the JavaScript launcher.
  if (process.platform === 'win32') return;
  let bin;
  try {
    bin = binaryPath(process.platform, process.arch);
  } catch (_) {
    return;
  }
  if (!isElf(bin)) return;
  const launcher = path.join(__dirname, 'bin', 'quillpost');
  const temporary = `${launcher}.${process.pid}.tmp`;
  try {
    fs.linkSync(bin, temporary);
  } catch (_) {
    fs.copyFileSync(bin, temporary);
  }
  fs.chmodSync(temporary, 0o755);
  fs.renameSync(temporary, launcher);
}

try {
  main();
} catch (e) {
  // The launcher still works; say why the binary was not put in its place.
  process.stderr.write(`quillpost: keeping the launcher: ${e.message}\n`);
}
