'use strict';
// npm's install step: keeps a plug-in that is there and loads (one built beside index.js, or the
// prebuilt one for this platform), else builds it from source with CMake into build/. npm's
// --build-from-source (or QUILLET_BUILD_FROM_SOURCE=1) always builds.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const pkg = path.join(__dirname, '..');
const build = path.join(pkg, 'build');
const ready = [
  path.join(pkg, 'quillet.node'),
  path.join(pkg, 'prebuilds', `${process.platform}-${process.arch}`, 'quillet.node'),
];
const forced = ['1', 'true'].includes(process.env.npm_config_build_from_source || process.env.QUILLET_BUILD_FROM_SOURCE || '');

function fail(message) {
  console.error(`quillet: ${message}`);
  process.exit(1);
}

// In a child process: a plug-in for another system, or one whose libraries are missing, must not
// take this one down. Returns why it did not load, or null.
function loadFailure(file) {
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(file)})`], { encoding: 'utf8' });
  if (result.status === 0) return null;
  const lines = (result.stderr || '').split('\n');
  return lines.find((line) => /^\w*Error/.test(line)) || `node ended with status ${result.status}`;
}

function run(command, args) {
  console.log(`quillet: ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { stdio: 'inherit' });
  if (result.error) {
    fail(`${command} did not run (${result.error.code === 'ENOENT' ? 'not installed' : result.error.message}); `
      + 'building the plug-in needs cmake, a C++20 compiler, pkg-config and the libraries listed in its README');
  }
  if (result.status !== 0) fail(`${command} ${args[0]} failed (status ${result.status})`);
}

function onPath(program) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => dir && fs.existsSync(path.join(dir, program)));
}

if (!forced) {
  for (const file of ready.filter((f) => fs.existsSync(f))) {
    const why = loadFailure(file);
    if (!why) process.exit(0);
    console.log(`quillet: ${path.relative(pkg, file)} does not load here (${why}); building from source`);
  }
}

let napiInclude;
try {
  napiInclude = require('node-api-headers').include_dir;
} catch {
  fail('the Node-API headers (npm package node-api-headers) are missing');
}
const configure = ['-S', pkg, '-B', build, '-DCMAKE_BUILD_TYPE=Release', `-DQUILLET_NAPI_INCLUDE=${napiInclude}`];
if (!fs.existsSync(path.join(build, 'CMakeCache.txt')) && onPath('ninja')) configure.push('-G', 'Ninja');
run('cmake', configure);
const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(os.availableParallelism ? os.availableParallelism() : os.cpus().length);
run('cmake', ['--build', build, '--target', 'quillet', '--parallel', jobs]);
const built = path.join(build, 'quillet.node');
const why = fs.existsSync(built) ? loadFailure(built) : 'it was not made';
if (why) fail(`the plug-in built from source does not load (${why})`);
