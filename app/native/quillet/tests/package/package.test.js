'use strict';
// The npm tarball with this build's plug-in as the prebuilt one, installed offline into an empty
// project: what it carries, require and import, the README's example on the desktop session, the
// typings; and the package folder cmake --install makes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pack, install, runIn } = require('./npm');
const { loadQuillet, waitFor, launcher } = require('../desktop/desktop');

const quillet = loadQuillet();
const names = Object.getOwnPropertyNames(quillet);
const built = path.join(process.env.QUILLET_DIR, 'quillet.node');
const launch = launcher(test);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-npm-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const { folder, tarball } = pack(dir, built);
const { project } = install(dir, tarball);
const installed = path.join(project, 'node_modules', 'quillet');

// Which plug-in file a require of the package (named so) loaded, and the names it exports.
const requireReport = (name = 'quillet') => `const q = require(${JSON.stringify(name)});
console.log(JSON.stringify({ file: Object.keys(require.cache).find((f) => f.endsWith('.node')),
  names: Object.getOwnPropertyNames(q) }));`;
// The named exports of an import of the package, and whether they are require's functions.
const importReport = (name = 'quillet', url = name) => `import quillet, * as namespace from ${JSON.stringify(url)};
import { frontApp } from ${JSON.stringify(url)};
import { createRequire } from 'node:module';
const required = createRequire(import.meta.url)(${JSON.stringify(name)});
console.log(JSON.stringify({ named: Object.keys(namespace).filter((k) => k !== 'default'),
  same: quillet === required && frontApp === required.frontApp }));`;

test('the tarball carries the prebuilt plug-in, the sources it builds from and the Node-API headers', () => {
  const entries = execFileSync('tar', ['tzf', tarball], { encoding: 'utf8' }).trim().split('\n');
  for (const file of ['prebuilds/linux-x64/quillet.node', 'index.js', 'index.mjs', 'index.d.ts', 'README.md',
    'LICENSE', 'CMakeLists.txt', 'src/quillet.cpp', 'scripts/install.js', 'vendor/common/CMakeLists.txt',
    'vendor/capture-ports/src/wayland/wayland_client.cpp', 'node_modules/node-api-headers/include/node_api.h']) {
    assert.ok(entries.includes(`package/${file}`), file);
  }
  assert.deepEqual(entries.filter((e) => e.startsWith('package/tests/')), []);
  assert.ok(fs.readFileSync(path.join(installed, 'prebuilds', 'linux-x64', 'quillet.node')).equals(fs.readFileSync(built)));
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(manifest.license, 'MIT');
  assert.deepEqual([manifest.os, manifest.cpu], [['linux'], ['x64']]);
  for (const copy of ['vendor', 'prebuilds', 'LICENSE']) {
    assert.equal(fs.existsSync(path.join(folder, copy)), false, `packing leaves no ${copy} in the checkout`);
  }
});

test('installed, the prebuilt plug-in is kept and loads with require and with import', () => {
  assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'nothing was built');
  const required = JSON.parse(runIn(project, ['-e', requireReport()]));
  assert.deepEqual(required, { file: path.join(fs.realpathSync(installed), 'prebuilds', 'linux-x64', 'quillet.node'), names });
  const imported = JSON.parse(runIn(project, ['--input-type=module', '-e', importReport()]));
  assert.deepEqual(imported, { named: [...names].sort(), same: true });
});

test("the README's example runs as written and names the application in front", async () => {
  const readme = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
  const example = readme.match(/`example\.mjs`:\n\n```js\n([\s\S]*?)```/);
  assert.ok(example, 'the README has the example');
  fs.writeFileSync(path.join(project, 'example.mjs'), example[1]);

  const app = launch('npm');
  await app.window('w', 'Packaged example');
  await app.accessible(quillet, 'Packaged example');
  assert.equal(quillet.activateApp(app.appId), true);
  await waitFor('the application in front', () => quillet.frontApp().bundleId === app.appId);
  const out = runIn(project, ['example.mjs']);
  assert.match(out, new RegExp(`^frontmost application: ${app.className} ${app.appId.replace(/\./g, '\\.')}$`, 'm'));
  assert.match(out, /^its windows: \[ 'Packaged example' \]$/m);
  assert.match(out, /^modifiers held: false$/m);
});

test('the typings check with tsc', (t) => {
  const tsc = (process.env.PATH || '').split(path.delimiter).map((d) => path.join(d, 'tsc')).find((f) => fs.existsSync(f));
  if (!tsc) {
    t.skip('tsc is not on this machine');
    return;
  }
  fs.writeFileSync(path.join(project, 'typed.mts'), `import { frontApp, type FrontApp } from 'quillet';
const app: FrontApp = frontApp();
const name: string | undefined = app.name;
console.log(name);
`);
  execFileSync(tsc, ['--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext', 'typed.mts'],
    { cwd: project, encoding: 'utf8' });
});

test('cmake --install puts the package folder with its plug-in where node modules with native code go', () => {
  const prefix = path.join(dir, 'prefix');
  execFileSync('cmake', ['--install', process.env.QUILLET_BUILD_TREE, '--component', 'quillet', '--prefix', prefix],
    { encoding: 'utf8' });
  const folder = path.join(prefix, process.env.QUILLET_INSTALL_DIR);
  assert.deepEqual(fs.readdirSync(folder).sort(),
    ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'index.mjs', 'package.json', 'quillet.node']);
  const required = JSON.parse(runIn(dir, ['-e', requireReport(folder)]));
  assert.deepEqual(required, { file: path.join(folder, 'quillet.node'), names });
  const imported = JSON.parse(runIn(dir, ['--input-type=module', '-e', importReport(folder, `file://${folder}/index.mjs`)]));
  assert.deepEqual(imported, { named: [...names].sort(), same: true });
});
