'use strict';
// The launcher's choice of the binary package, for every platform Node.js reports.
//   node --test tests/npm/platform_test.js
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { packageFor, binaryPath } = require(path.join(__dirname, '..', '..', 'npm', 'quillpost', 'lib', 'platform.js'));

test('each supported platform has its package and file', () => {
  const cases = [
    ['linux', 'x64', 'quillpost-linux-x64', 'bin/quillpost'],
    ['win32', 'x64', 'quillpost-win32-x64', 'quillpost.exe'],
  ];
  for (const [platform, arch, name, file] of cases) {
    assert.deepStrictEqual(packageFor(platform, arch), { name, file }, `${platform}-${arch}`);
  }
});

test('other platforms are refused with the supported ones named', () => {
  for (const [platform, arch] of [['linux', 'arm64'], ['win32', 'ia32'], ['win32', 'arm64'],
                                  ['darwin', 'x64'], ['darwin', 'arm64'], ['freebsd', 'x64'], ['', '']]) {
    assert.throws(() => packageFor(platform, arch),
                  { message: `quillpost has no binary for ${platform}-${arch} (there are linux-x64, win32-x64)` });
  }
});

test('the binary is looked up in the platform package', () => {
  const asked = [];
  const resolve = (request) => { asked.push(request); return `/n/${request}`; };
  assert.strictEqual(binaryPath('win32', 'x64', resolve), '/n/quillpost-win32-x64/quillpost.exe');
  assert.strictEqual(binaryPath('linux', 'x64', resolve), '/n/quillpost-linux-x64/bin/quillpost');
  assert.deepStrictEqual(asked, ['quillpost-win32-x64/quillpost.exe', 'quillpost-linux-x64/bin/quillpost']);
});

test('a missing platform package says which and why', () => {
  const resolve = () => { throw new Error("Cannot find module 'quillpost-win32-x64/quillpost.exe'\nRequire stack: x"); };
  assert.throws(() => binaryPath('win32', 'x64', resolve), {
    message: 'the package quillpost-win32-x64 is not installed (was it left out with --no-optional or ' +
             "--omit=optional?): Cannot find module 'quillpost-win32-x64/quillpost.exe'",
  });
});
