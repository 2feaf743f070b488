'use strict';
// npm pack's hooks. The plug-in links the project's common library and capture ports, which live
// beside this folder in the source tree: before packing they are copied into vendor/ (with the
// project's LICENSE, and the plug-in named by QUILLET_PREBUILT as the prebuilt one for linux-x64),
// so that the tarball builds on its own; after packing (--clean) the copies are removed again.
const fs = require('fs');
const path = require('path');

const pkg = path.join(__dirname, '..');
const root = path.join(pkg, '..', '..', '..');
const shared = ['common', 'capture-ports'];
const copies = ['vendor', 'prebuilds', 'LICENSE'].map((name) => path.join(pkg, name));
const inSourceTree = shared.every((dir) => fs.existsSync(path.join(pkg, '..', dir, 'CMakeLists.txt')));

function fail(message) {
  console.error(`quillet: ${message}`);
  process.exit(1);
}

if (process.argv[2] === '--clean') {
  // A folder unpacked from a tarball has no sources beside it: its vendor/ is all it has.
  if (inSourceTree) for (const file of copies) fs.rmSync(file, { recursive: true, force: true });
  process.exit(0);
}

if (inSourceTree) {
  for (const file of copies) fs.rmSync(file, { recursive: true, force: true });
  for (const dir of shared) {
    const from = path.join(pkg, '..', dir);
    const to = path.join(pkg, 'vendor', dir);
    fs.mkdirSync(to, { recursive: true });
    fs.copyFileSync(path.join(from, 'CMakeLists.txt'), path.join(to, 'CMakeLists.txt'));
    fs.cpSync(path.join(from, 'src'), path.join(to, 'src'), { recursive: true });
  }
  fs.copyFileSync(path.join(root, 'LICENSE'), path.join(pkg, 'LICENSE'));
} else if (!shared.every((dir) => fs.existsSync(path.join(pkg, 'vendor', dir, 'CMakeLists.txt')))) {
  fail(`neither the project's sources (${shared.join(', ')} beside this folder) nor vendor/ is there to pack`);
}

const prebuilt = process.env.QUILLET_PREBUILT;
if (prebuilt) {
  if (!fs.existsSync(prebuilt)) fail(`QUILLET_PREBUILT names ${prebuilt}, which does not exist`);
  const dir = path.join(pkg, 'prebuilds', 'linux-x64');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(prebuilt, path.join(dir, 'quillet.node'));
}
