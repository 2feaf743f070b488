'use strict';
// npm install builds the plug-in from the sources packed with it when the prebuilt one does not load
// here, and says what is missing when it cannot build.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { tempDir, pack, install, runIn } = require('./npm');

const names = Object.getOwnPropertyNames(require(path.join(process.env.QUILLET_DIR, 'quillet.node')));

// A prebuilt file that is no shared object, as one for another system or a damaged one loads.
function brokenPrebuilt(dir) {
  const file = path.join(dir, 'broken.node');
  fs.writeFileSync(file, 'not a shared object\n');
  return file;
}

test('a prebuilt plug-in that does not load is replaced by one built from the packed sources', (t) => {
  const dir = tempDir(t);
  const { tarball } = pack(dir, brokenPrebuilt(dir));
  const { project, log } = install(dir, tarball);
  assert.match(log, /quillet: prebuilds\/linux-x64\/quillet\.node does not load here \(Error: .+\); building from source/);
  const installed = fs.realpathSync(path.join(project, 'node_modules', 'quillet'));
  const report = JSON.parse(runIn(project, ['-e', `const q = require('quillet');
console.log(JSON.stringify({ file: Object.keys(require.cache).find((f) => f.endsWith('.node')), names: Object.getOwnPropertyNames(q) }));`]));
  assert.deepEqual(report, { file: path.join(installed, 'build', 'quillet.node'), names });
  const named = runIn(project, ['--input-type=module', '-e', "import { frontApp } from 'quillet'; console.log(typeof frontApp);"]);
  assert.equal(named, 'function\n');
});

test('without cmake the install fails and says what building needs', (t) => {
  const dir = tempDir(t);
  const { tarball } = pack(dir, brokenPrebuilt(dir));
  // Only node, npm and sh on the PATH.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const program of [process.execPath, fs.realpathSync('/usr/bin/npm'), '/bin/sh']) {
    fs.symlinkSync(program, path.join(bin, path.basename(program) === 'npm-cli.js' ? 'npm' : path.basename(program)));
  }
  assert.throws(() => install(dir, tarball, { PATH: bin }), (error) => {
    assert.match(error.stderr, /quillet: cmake did not run \(not installed\); building the plug-in needs cmake, a C\+\+20 compiler, pkg-config and the libraries listed in its README/);
    return true;
  });
});
