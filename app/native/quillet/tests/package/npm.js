'use strict';
// What the package tests share: a copy of the source tree's parts the package is made from (as a
// checkout has them), npm pack of it, and npm install of a tarball into an empty project, offline
// and with an empty cache so that nothing can come from a registry.
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const source = path.join(__dirname, '..', '..');
const root = path.join(source, '..', '..', '..');
const skipped = new Set(['node_modules', 'build', 'vendor', 'prebuilds', 'tests']);

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-npm-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function checkout(dir) {
  const native = path.join(dir, 'app', 'native');
  const keep = (from) => !skipped.has(path.basename(from)) && !from.endsWith('.tgz');
  for (const part of ['common', 'capture-ports', 'quillet']) {
    fs.cpSync(path.join(root, 'app', 'native', part), path.join(native, part), { recursive: true, filter: keep });
  }
  fs.copyFileSync(path.join(root, 'LICENSE'), path.join(dir, 'LICENSE'));
  fs.cpSync(path.join(source, 'node_modules', 'node-api-headers'),
    path.join(native, 'quillet', 'node_modules', 'node-api-headers'), { recursive: true, dereference: true });
  return path.join(native, 'quillet');
}

function npm(args, cwd, env = {}) {
  return execFileSync('npm', [...args, '--no-audit', '--no-fund'], {
    cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
}

// npm pack in a checkout under dir; prebuilt (a file) becomes the tarball's linux-x64 plug-in.
function pack(dir, prebuilt) {
  const folder = checkout(path.join(dir, 'src'));
  const out = path.join(dir, 'packed');
  fs.mkdirSync(out);
  npm(['pack', '--pack-destination', out], folder, prebuilt ? { QUILLET_PREBUILT: prebuilt } : {});
  const [tarball] = fs.readdirSync(out);
  return { folder, tarball: path.join(out, tarball) };
}

// An empty project under dir with the tarball installed; its install script is approved, as npm
// will require.
function install(dir, tarball, env = {}) {
  const project = path.join(dir, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({
    name: 'quillet-user', version: '1.0.0', private: true, allowScripts: { [`file:${tarball}`]: true },
  }));
  const log = npm(['install', '--offline', '--foreground-scripts', tarball], project,
    { npm_config_cache: path.join(dir, 'npm-cache'), ...env });
  return { project, log };
}

function runIn(cwd, args) {
  return execFileSync(process.execPath, args, { cwd, encoding: 'utf8' });
}

module.exports = { source, root, tempDir, pack, install, runIn };
