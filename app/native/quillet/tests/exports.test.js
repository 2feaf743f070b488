'use strict';
// The plug-in's surface: what it exports, from JavaScript and from the shared object, and the
// neutral results of wrong arguments.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const dir = process.env.QUILLET_DIR;
const quillet = require(dir);

const exportTable = [
  'setPreventsActivation', 'start', 'configure', 'pause', 'resume', 'stop', 'paste', 'typeText',
  'frontApp', 'activateApp', 'frontWindowTitle', 'windowTitles', 'micCaptureApps', 'browserUrl',
  'canAutomate', 'focusedField', 'selectedText', 'copy', 'heldModifiers', 'axMeetingScan',
  'notificationStatus',
];

test('exactly the 21 functions, in table order, each unnamed', () => {
  assert.deepEqual(Object.getOwnPropertyNames(quillet), exportTable);
  for (const name of exportTable) {
    assert.equal(typeof quillet[name], 'function', name);
    assert.equal(quillet[name].name, '', name);
  }
});

test('requiring the folder loads the built plug-in', () => {
  assert.equal(quillet, require(path.join(dir, 'quillet.node')));
});

test('the shared object exports only the two module entry points', () => {
  const out = execFileSync('nm', ['-D', '--defined-only', path.join(dir, 'quillet.node')], { encoding: 'utf8' });
  const symbols = out.trim().split('\n').map((line) => line.split(' ').pop()).sort();
  assert.deepEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('the plug-in calls nothing of its host but Node-API functions of version 8', () => {
  // What makes it load unchanged into any runtime with Node-API 8 (Electron's too): no symbol of
  // node's own C++ (node::, v8::, libuv), no Node-API function newer than the version it states.
  const { symbols } = require(path.join(__dirname, '..', 'node_modules', 'node-api-headers'));
  const allowed = new Set();
  for (let version = 1; version <= 8; version += 1) {
    const table = symbols[`v${version}`];
    for (const name of [...table.js_native_api_symbols, ...table.node_api_symbols]) allowed.add(name);
  }
  const out = execFileSync('nm', ['-D', '--undefined-only', path.join(dir, 'quillet.node')], { encoding: 'utf8' });
  const undefinedSymbols = out.trim().split('\n').map((line) => line.split(' ').pop().split('@')[0]);
  const nodeApi = undefinedSymbols.filter((name) => /^(napi|node_api)_/.test(name));
  assert.ok(nodeApi.includes('napi_create_threadsafe_function'));
  assert.deepEqual(nodeApi.filter((name) => !allowed.has(name)), []);
  assert.deepEqual(undefinedSymbols.filter((name) => /^(uv_|_ZN2v8|_ZN4node|_ZNK2v8|_ZNK4node)/.test(name)), []);
});

test('index.d.ts declares every exported function and no other', () => {
  const typings = fs.readFileSync(path.join(dir, 'index.d.ts'), 'utf8');
  const declared = [...typings.matchAll(/^export function (\w+)\(/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), [...exportTable].sort());
});

test('wrong arguments give the neutral results', async () => {
  const cases = [
    ['setPreventsActivation', [], null],
    ['setPreventsActivation', [Buffer.alloc(8, 1)], null],
    ['setPreventsActivation', ['12345678', true], null],
    ['setPreventsActivation', [Buffer.alloc(8, 1), 'yes'], null],
    ['setPreventsActivation', [Buffer.alloc(4, 1), true], null],
    ['setPreventsActivation', [Buffer.alloc(8), true], null],
    ['configure', [], undefined],
    ['pause', [], undefined],
    ['resume', [], undefined],
    ['stop', [], undefined],
    ['typeText', [], false],
    ['typeText', [42], false],
    ['typeText', [['a']], false],
    ['activateApp', [], false],
    ['activateApp', [7], false],
    ['frontWindowTitle', [null], ''],
    ['windowTitles', ['app'], []],
    ['windowTitles', [{ length: 1, 0: 'app' }], []],
    ['browserUrl', [5], ''],
    ['browserUrl', [], ''],
    ['browserUrl', [['Firefox'], 'org.mozilla.firefox'], ''],
    ['canAutomate', [], false],
    ['canAutomate', [{}], false],
  ];
  for (const [name, args, expected] of cases) {
    assert.deepEqual(quillet[name](...args), expected, `${name}(${args.map(String).join(', ')})`);
  }
  for (const args of [[], ['app'], [{ length: 1, 0: 'app' }], [[]], [[42, null]], [['no such application']]]) {
    const promise = quillet.axMeetingScan(...args);
    assert.ok(promise instanceof Promise);
    assert.equal(await promise, null);
  }
});

test('start without a function throws the one TypeError', () => {
  for (const arg of [undefined, 1, 'f', {}]) {
    assert.throws(() => quillet.start(arg), { name: 'TypeError', message: 'start(callback) requires a function' });
  }
});
