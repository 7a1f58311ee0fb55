'use strict';
// Which package of native binaries serves a platform, and where its binary lies. The packages
// are optional dependencies of quillpost; npm installs only the one whose os and cpu fields
// match the machine.

const PACKAGES = {
  'linux-x64': { name: 'quillpost-linux-x64', file: 'bin/quillpost' },
  'win32-x64': { name: 'quillpost-win32-x64', file: 'quillpost.exe' },
};

// The package for process.platform / process.arch values; an Error naming the platform and the
// supported ones for any other.
function packageFor(platform, arch) {
  const key = `${platform}-${arch}`;
  const found = PACKAGES[key];
  if (!found) {
    throw new Error(`quillpost has no binary for ${key} (there are ${Object.keys(PACKAGES).join(', ')})`);
  }
  return found;
}

// The path of the platform's binary; an Error when its package is not installed.
function binaryPath(platform, arch, resolve = require.resolve) {
  const pkg = packageFor(platform, arch);
  try {
    return resolve(`${pkg.name}/${pkg.file}`);
  } catch (e) {
    throw new Error(`the package ${pkg.name} is not installed (was it left out with --no-optional ` +
                    `or --omit=optional?): ${e.message.split('\n')[0]}`);
  }
}

module.exports = { PACKAGES, packageFor, binaryPath };
