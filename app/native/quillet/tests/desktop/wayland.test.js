'use strict';
// The plug-in in a Wayland session (headless sway) with native GTK Wayland windows: the window list
// from the foreign-toplevel protocol, typing, paste and copy through the virtual keyboard, and the
// input monitor on the kernel's input devices (here a FIFO standing for one).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { loadQuillet, waitFor, launcher } = require('./desktop');

const quillet = loadQuillet();
const launch = launcher(test);

function wl(tool, ...args) {
  const r = spawnSync(tool, args, { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, `${tool}: ${r.stderr}`);
  return r.stdout;
}

test.before(() => {
  assert.equal(process.env.XDG_SESSION_TYPE, 'wayland', 'these tests run in the Wayland session');
  // The headless seat has no keyboard until the plug-in's virtual keyboard joins it: the windows
  // opened after it bind theirs at once. The shortcut goes to no window yet.
  assert.equal(quillet.copy(), true);
});

test.after(() => {
  spawnSync('wl-copy', ['--clear']);
});

test('frontApp, activateApp and the window titles follow the focused Wayland window', async () => {
  // GTK 3 gives its Wayland windows the program name as app id, GtkApplication or not.
  const one = launch('one');
  const two = launch('two', { appId: false });
  await one.window('a', 'One first');
  await one.window('b', 'One second — ünïcode');
  await two.window('w', 'Two main');
  const executable = path.basename(fs.realpathSync('/usr/bin/python3'));
  for (const [app, key] of [[one, 'a'], [two, 'w']]) {
    await app.command('focus', key);
    const bundleId = app.name;
    const front = await waitFor(`${bundleId} in front`, () => {
      const f = quillet.frontApp();
      return f.bundleId === bundleId && f;
    });
    const name = fs.readFileSync(`/proc/${app.pid}/comm`, 'utf8').trim();
    assert.deepEqual(front, { name, bundleId });
  }
  for (const app of [one, two, one]) {
    const bundleId = app.name;
    assert.equal(quillet.activateApp(bundleId), true, bundleId);
    await waitFor(`${bundleId} activated`, () => quillet.frontApp().bundleId === bundleId);
  }
  assert.equal(quillet.activateApp('org.holvarn.Test.nobody'), false);
  for (const query of [one.name, one.name.toUpperCase()]) {
    assert.deepEqual(quillet.windowTitles([query]).sort(), ['One first', 'One second — ünïcode'], query);
  }
  assert.deepEqual(quillet.windowTitles([two.name]), ['Two main']);
  assert.ok(quillet.windowTitles([executable]).includes('Two main'), executable);
  assert.deepEqual(quillet.windowTitles(['quillet-nobody']), []);
});

test('typing, paste and copy reach the focused GTK entry', async () => {
  const app = launch('typing', { appId: false });
  await app.window('entry', 'Typing target', 900, 80);

  const typeInto = async (text, expected = text) => {
    await app.command('settext', 'entry', '""');
    await app.command('focus', 'entry');
    assert.equal(quillet.typeText(text), true);
    return JSON.parse((await app.command('expect', 'entry', [...expected].length, 10)).slice(5));
  };
  const texts = [
    'hello World 123',
    'punctuation: !"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~',
    'Latin-1 and beyond: é ñ ß ø Ł ğ',
    'Привет, мир — γειά σου 日本語のテキスト',
    'outside the BMP: 😀 𝄞 🦊',
    // More distinct characters than one keymap holds, across the plug-in's chunks.
    Array.from({ length: 400 }, (_, i) => String.fromCodePoint(0x4e00 + i)).join(''),
  ];
  for (const text of texts) assert.equal(await typeInto(text), text);
  // Control characters other than line breaks and tabs type nothing, as on X11.
  assert.equal(await typeInto('a\u0001b\u007fc\u009bd', 'abcd'), 'abcd');

  wl('wl-copy', 'pasted text ✓');
  await app.command('settext', 'entry', '""');
  await app.command('focus', 'entry');
  assert.equal(quillet.paste(), true);
  assert.equal(JSON.parse((await app.command('expect', 'entry', 13, 10)).slice(5)), 'pasted text ✓');

  await app.command('settext', 'entry', JSON.stringify('copy me, ünïcode'));
  await app.command('selectall', 'entry');
  assert.equal(await waitFor('the selection over AT-SPI', () => quillet.selectedText()), 'copy me, ünïcode');
  assert.equal(quillet.focusedField(), 'text');
  assert.equal(quillet.copy(), true);
  const clip = () => spawnSync('wl-paste', ['--no-newline'], { encoding: 'utf8', timeout: 10000 }).stdout;
  await waitFor('the copied text', () => clip() === 'copy me, ünïcode');
});

// The records a kernel input device gives: struct input_event, each key followed by its report.
function inputRecords(keys) {
  const EV_SYN = 0;
  const EV_KEY = 1;
  const buffer = Buffer.alloc(48 * keys.length);
  keys.forEach(([code, value], i) => {
    buffer.writeUInt16LE(EV_KEY, 48 * i + 16);
    buffer.writeUInt16LE(code, 48 * i + 18);
    buffer.writeInt32LE(value, 48 * i + 20);
    buffer.writeUInt16LE(EV_SYN, 48 * i + 40);
  });
  return buffer;
}

test('the input monitor reads the input devices it may read, and with none sees nothing', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-input.'));
  process.env.QUILLET_INPUT_DIR = dir;
  try {
    let fired = 0;
    assert.equal(quillet.start(() => { fired += 1; }), true);
    quillet.configure({ cgButton: 3, wantShift: true });
    quillet.pause();
    quillet.resume();
    assert.equal(quillet.heldModifiers(), false);
    quillet.stop();
    assert.equal(fired, 0);

    // A FIFO standing for a device: a writer can open it once the monitor reads it.
    const device = path.join(dir, 'event0');
    execFileSync('mkfifo', [device]);
    assert.equal(quillet.start(() => { fired += 1; }), true);
    quillet.configure({ cgButton: 3, wantShift: true });
    const fd = await waitFor('the monitor reading the device', () => {
      try {
        return fs.openSync(device, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      } catch {
        return false;
      }
    });
    const [KEY_LEFTSHIFT, BTN_SIDE] = [42, 0x113];
    fs.writeSync(fd, inputRecords([[BTN_SIDE, 1], [BTN_SIDE, 0], [KEY_LEFTSHIFT, 1], [BTN_SIDE, 1], [BTN_SIDE, 0]]));
    await waitFor('the gesture', () => fired === 1);
    assert.equal(quillet.heldModifiers(), true);
    fs.writeSync(fd, inputRecords([[KEY_LEFTSHIFT, 0]]));
    await waitFor('Shift released', () => !quillet.heldModifiers());
    fs.closeSync(fd);
    quillet.stop();
    assert.equal(fired, 1);
  } finally {
    delete process.env.QUILLET_INPUT_DIR;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
