'use strict';
// Typing, paste and copy through xdg-desktop-portal's RemoteDesktop, as on GNOME and KDE: a Wayland
// session whose compositor offers no virtual keyboard, and a stand-in portal (the capture tests'
// fake_portal.py) on a bus of the test's own that records the keys it is sent. Each run is a node
// process of its own, as each start of the shell is.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const FAKE_PORTAL = process.env.QUILLET_FAKE_PORTAL;
const BUS_CONF = path.join(__dirname, 'desktop', 'bare-bus.conf');
const KEY_LEFTCTRL = 29;
const DOWN = 1;
const UP = 0;

// A bus, a state folder and (unless portalArgs is null) the stand-in portal, for one test.
async function world(t, portalArgs = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-portal-test.'));
  const [address, pid] = execFileSync('dbus-daemon', ['--config-file', BUS_CONF, '--fork', '--print-address=1',
    '--print-pid=1'], { encoding: 'utf8' }).split('\n');
  const log = path.join(dir, 'portal.log');
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    XDG_STATE_HOME: path.join(dir, 'state'),
    DBUS_SESSION_BUS_ADDRESS: address,
    XDG_SESSION_TYPE: 'wayland',
    // No compositor answers here, so none offers a virtual keyboard.
    WAYLAND_DISPLAY: 'quillet-no-compositor',
  };
  let portal = null;
  if (portalArgs) {
    portal = spawn('/usr/bin/python3', [FAKE_PORTAL, '--log', log, ...portalArgs],
      { env, stdio: ['ignore', 'pipe', 'inherit'] });
    const first = await new Promise((resolve) => {
      readline.createInterface({ input: portal.stdout }).once('line', resolve);
      portal.on('exit', () => resolve('exited'));
    });
    assert.equal(first, 'ready', 'the stand-in portal came up');
  }
  t.after(() => {
    if (portal) portal.kill();
    process.kill(Number(pid));
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return {
    tokenFile: path.join(dir, 'state', 'holvarn', 'remote-desktop-restore-token'),
    // The calls the portal saw since the last look.
    calls() {
      if (!fs.existsSync(log)) return [];
      const lines = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
      fs.truncateSync(log);
      return lines.filter((c) => c.interface === 'RemoteDesktop');
    },
    // Runs calls (source text calling quillet) in a node process of its own; their results.
    run(calls) {
      const script = `const quillet = require(${JSON.stringify(process.env.QUILLET_DIR)});
        process.stdout.write(JSON.stringify([${calls.join(',')}]));`;
      return JSON.parse(execFileSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 30000 }));
    },
  };
}

const keys = (calls) => calls.filter((c) => c.method.startsWith('Notify'))
  .map((c) => ('keysym' in c ? ['sym', c.keysym, c.state] : ['code', c.keycode, c.state]));
const typed = (...keysyms) => keysyms.flatMap((k) => [['sym', k, DOWN], ['sym', k, UP]]);
const shortcut = (letter) => [['code', KEY_LEFTCTRL, DOWN], ['sym', letter.charCodeAt(0), DOWN],
  ['sym', letter.charCodeAt(0), UP], ['code', KEY_LEFTCTRL, UP]];

test('typing, paste and copy go to the portal as keysyms, after one keyboard session is granted', async (t) => {
  const w = await world(t);
  const results = w.run(['quillet.typeText("Hi!")', 'quillet.typeText("é ß Ж 😀\\tok\\n")', 'quillet.paste()',
    'quillet.copy()', 'quillet.typeText("")']);
  assert.deepEqual(results, [true, true, true, true, true]);
  const calls = w.calls();
  assert.deepEqual(calls.filter((c) => !c.method.startsWith('Notify')).map((c) => c.method),
    ['CreateSession', 'SelectDevices', 'Start'], 'one session for every call');
  const select = calls.find((c) => c.method === 'SelectDevices').options;
  assert.deepEqual([select.types, select.persist_mode, select.restore_token], [1, 2, undefined]);
  assert.deepEqual(keys(calls), [
    ...typed(0x48, 0x69, 0x21),
    // Latin-1 as itself, the rest as Unicode keysyms, tab and line break as their keys.
    ...typed(0xe9, 0x20, 0xdf, 0x20, 0x1000416, 0x20, 0x101f600, 0xff09, 0x6f, 0x6b, 0xff0d),
    ...shortcut('v'),
    ...shortcut('c'),
  ]);
  assert.match(fs.readFileSync(w.tokenFile, 'utf8'), /^rd-token-\d+-1\n$/);
  assert.equal(fs.statSync(w.tokenFile).mode & 0o777, 0o600);
});

test('a later run restores the session with the stored token and keeps the new one', async (t) => {
  const w = await world(t);
  w.run(['quillet.paste()']);
  const first = fs.readFileSync(w.tokenFile, 'utf8').trim();
  w.calls();
  assert.deepEqual(w.run(['quillet.typeText("x")']), [true]);
  const calls = w.calls();
  assert.equal(calls.find((c) => c.method === 'SelectDevices').options.restore_token, first);
  assert.deepEqual(keys(calls), typed(0x78));
  const second = fs.readFileSync(w.tokenFile, 'utf8').trim();
  assert.notEqual(second, first, 'a token is good for one restore');
});

test('a session the portal ends is made again, restored with the stored token', async (t) => {
  const w = await world(t, ['--close-after', '3']);
  // The first session ends after a↓ a↑ b↓; the next text gets a new one.
  assert.deepEqual(w.run(['quillet.typeText("ab")', 'quillet.typeText("c")', 'quillet.copy()']), [false, true, true]);
  const calls = w.calls();
  assert.equal(calls.filter((c) => c.method === 'CreateSession').length, 2);
  const selects = calls.filter((c) => c.method === 'SelectDevices');
  assert.match(selects[1].options.restore_token, /^rd-token-\d+-1$/);
  // b's release reached only the ended session, which refused it.
  assert.deepEqual(keys(calls), [...typed(0x61, 0x62, 0x63), ...shortcut('c')]);
});

test('a refused or keyboard-less session posts nothing and is not asked for again', async (t) => {
  const cases = [
    ['the user cancels', ['--refuse', '1']],
    ['the portal refuses', ['--refuse', '2']],
    ['only a pointer is granted', ['--devices', '2']],
  ];
  for (const [name, args] of cases) {
    const w = await world(t, args);
    assert.deepEqual(w.run(['quillet.typeText("a")', 'quillet.paste()', 'quillet.copy()', 'quillet.typeText("b")']),
      [false, true, true, false], name);
    const calls = w.calls();
    assert.equal(calls.filter((c) => c.method === 'Start').length, 1, `${name}: asked once`);
    assert.deepEqual(keys(calls), [], name);
  }
});

test('without a portal on the bus the functions give their neutral results', async (t) => {
  const w = await world(t, null);
  assert.deepEqual(w.run(['quillet.typeText("a")', 'quillet.paste()', 'quillet.copy()']), [false, true, true]);
  assert.equal(fs.existsSync(w.tokenFile), false);
});
