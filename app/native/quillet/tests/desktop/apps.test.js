'use strict';
// Application and window queries against real GTK applications, through EWMH and AT-SPI.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { loadQuillet, waitFor, launcher } = require('./desktop');

const quillet = loadQuillet();
const launch = launcher(test);

test('frontApp follows activateApp of each of two applications', async () => {
  const one = launch('one');
  const two = launch('two');
  await one.window('w', 'One main');
  await two.window('w', 'Two main');
  for (const app of [one, two, one]) {
    assert.equal(quillet.activateApp(app.appId), true);
    const front = await waitFor(`${app.appId} in front`, () => {
      const f = quillet.frontApp();
      return f.bundleId === app.appId && f;
    });
    assert.deepEqual(front, { name: app.className, bundleId: app.appId });
  }
  assert.equal(quillet.activateApp('org.holvarn.Test.nobody'), false);
  assert.equal(quillet.activateApp(one.className), false, 'a bundle identifier matches exactly');
});

test('a Tk window, without AT-SPI, gives the window manager\'s titles', async (t) => {
  const klass = `Quillettk${process.pid}`;
  const tk = spawn('/usr/bin/python3', [path.join(__dirname, 'tk_app.py'), klass, 'Tk notes — ünïcode', 'Tk second'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => tk.stdin.end());
  await new Promise((resolve, reject) => {
    tk.stdout.once('data', resolve);
    tk.once('exit', () => reject(new Error('tk_app.py ended')));
  });
  // WM_CLASS instance and class, any letter case; the front window's title is the topmost one's.
  for (const query of [klass, klass.toLowerCase()]) {
    const titles = await waitFor('the titles', () => {
      const found = quillet.windowTitles([query]);
      return found.length === 2 && found;
    });
    assert.deepEqual([...titles].sort(), ['Tk notes — ünïcode', 'Tk second'], query);
    assert.equal(quillet.frontWindowTitle(query), titles[0], query);
  }
  assert.equal(quillet.frontWindowTitle('quillettk'), '', 'a part of a word names nothing');
});

test('frontWindowTitle and windowTitles find applications by name, bundle id or executable', async () => {
  const app = launch('titles');
  await app.window('a', 'First window');
  await app.window('b', 'Second window — ünïcode');
  await app.command('focus', 'a');
  const executable = path.basename(fs.realpathSync('/usr/bin/python3'));
  for (const query of [app.className, app.className.toUpperCase(), app.appId.toLowerCase()]) {
    assert.equal(await waitFor('the front window title', () => quillet.frontWindowTitle(query)), 'First window', query);
    assert.deepEqual(quillet.windowTitles([query]).sort(), ['First window', 'Second window — ünïcode'], query);
  }
  assert.ok(quillet.windowTitles([executable]).includes('First window'), executable);
  assert.equal(quillet.frontWindowTitle(app.className.slice(0, -1)), '', 'a prefix matches nothing');
  assert.deepEqual(quillet.windowTitles([app.className, 42, app.className]).length, 4, 'each entry counts');
  assert.deepEqual(quillet.windowTitles(['no such app']), []);
});

test('windowTitles stops at 64 titles and skips untitled windows', async () => {
  const app = launch('many');
  await app.command('windows', 10, '""');
  await app.command('windows', 100, JSON.stringify('Window '));
  const titles = await waitFor('100 titled windows', () => {
    const t = quillet.windowTitles([app.className]);
    return t.length === 64 && t;
  }, 15000);
  assert.deepEqual(titles, Array.from({ length: 64 }, (_, i) => `Window ${i + 1}`));
});

test('a stalled application costs the messaging timeouts, not its stall', async () => {
  const app = launch('stall');
  await app.window('w', 'Stalling window');
  await waitFor('the window title', () => quillet.frontWindowTitle(app.className));
  await app.command('stall', 30);
  const start = Date.now();
  quillet.frontWindowTitle(app.className);
  quillet.windowTitles([app.className]);
  const elapsed = Date.now() - start;
  // Each query waits for one 350 ms timeout at most; the stall lasts 30 s. The bound leaves room
  // for a loaded machine.
  assert.ok(elapsed < 10000, `took ${elapsed} ms`);
});

test('canAutomate is true exactly for a name owned on the session bus', async () => {
  const app = launch('bus');
  await app.window('w', 'Bus window');
  assert.equal(quillet.canAutomate(app.appId), true);
  assert.equal(quillet.canAutomate('org.freedesktop.DBus'), true);
  for (const id of ['org.holvarn.Test.nobody', '', 'not a bus name', 'org.holvarn.\u0000x', app.className]) {
    assert.equal(quillet.canAutomate(id), false, JSON.stringify(id));
  }
});

test('a process on a bus without an accessibility registry gets the neutral results', async () => {
  const app = launch('noreg');
  await app.window('w', 'Seen without a registry');
  await app.command('focus', 'w');
  const started = spawnSync('dbus-daemon', ['--config-file', path.join(__dirname, 'bare-bus.conf'), '--fork',
    '--print-address=1', '--print-pid=1'], { encoding: 'utf8' });
  assert.equal(started.status, 0, started.stderr);
  const [address, pid] = started.stdout.trim().split('\n');
  try {
    const script = `
      const q = require(process.env.QUILLET_DIR);
      console.log(JSON.stringify({
        title: q.frontWindowTitle(${JSON.stringify(app.className)}),
        titles: q.windowTitles([${JSON.stringify(app.className)}]),
        automate: q.canAutomate(${JSON.stringify(app.appId)}),
        front: q.frontApp().bundleId,
      }));`;
    const child = spawn(process.execPath, ['-e', script], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, AT_SPI_BUS_ADDRESS: address },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 0);
    assert.deepEqual(JSON.parse(out), { title: '', titles: [], automate: false, front: app.appId });
  } finally {
    process.kill(Number(pid));
  }
});
