'use strict';
// The input monitor against real presses: XTEST input (xdotool) seen through RECORD.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadQuillet, sleep, waitFor, xdotool, GtkApp } = require('./desktop');

const quillet = loadQuillet();

let pad;
let fired = [];
const record = (label) => () => fired.push(label);

// Button presses over a window of ours: on the bare desktop the window manager opens menus and
// switches desktops on these buttons.
test.before(async () => {
  pad = new GtkApp('pad', { appId: false });
  await pad.window('pad', 'Press pad', 600, 400);
  await pad.command('focus', 'pad');
  const [x, y] = (await xdotool('getactivewindow', 'getwindowgeometry', '--shell'))
    .match(/X=(\d+)\nY=(\d+)/).slice(1).map(Number);
  await xdotool('mousemove', String(x + 300), String(y + 200));
});

test.after(async () => {
  quillet.stop();
  await pad.close();
});

// Presses X button `button` with `mods` (xdotool key names) held.
async function press(button, mods = []) {
  const args = [];
  for (const m of mods) args.push('keydown', m);
  args.push('click', String(button));
  for (const m of [...mods].reverse()) args.push('keyup', m);
  await xdotool(...args);
}

// How many presses fired after action. A press that the configuration fires on marks the end when
// there is one (one tap thread delivers the presses in order); otherwise a short wait has to do.
async function firedBy(action, sentinelMods, sentinelButton = 8) {
  const before = fired.length;
  await action();
  if (!sentinelMods) {
    await sleep(300);
    return fired.length - before;
  }
  await press(sentinelButton, sentinelMods);
  await waitFor('the sentinel press', () => fired.length > before);
  return fired.length - before - 1;
}

// The modifiers under which button 8 fires with these options; null when it never does.
function firingMods(options) {
  if (typeof options.cgButton !== 'number' || Math.trunc(options.cgButton) !== 3) return null;
  return [options.wantMeta && 'ctrl', options.wantAlt && 'alt', options.wantShift && 'shift'].filter(Boolean);
}

test('buttons: X button 2 is 2, 8 and up are button - 5; 1, 3 and 4 to 7 never fire', async () => {
  assert.equal(quillet.start(record('press')), true);
  const pressAll = (buttons) => async () => {
    for (const b of buttons) await press(b);
  };
  for (const cgButton of [0, 1, 2, 3, 4, 5]) {
    quillet.configure({ cgButton });
    assert.equal(await firedBy(pressAll([1, 3, 4, 5, 6, 7])), 0, `cgButton ${cgButton}`);
  }
  for (const [button, cgButton] of [[2, 2], [8, 3], [9, 4]]) {
    quillet.configure({ cgButton });
    const others = [2, 8, 9].filter((b) => b !== button);
    assert.equal(await firedBy(pressAll(others), [], button), 0, `cgButton ${cgButton}`);
    assert.equal(await firedBy(pressAll([button]), [], button), 1, `X button ${button}`);
  }
  quillet.stop();
});

test('modifier conditions are exact', async () => {
  quillet.start(record('press'));
  const cases = [
    // options, modifiers held, fires
    [{ cgButton: 3 }, [], true],
    [{ cgButton: 3 }, ['shift'], false],
    [{ cgButton: 3 }, ['ctrl'], false],
    [{ cgButton: 3, wantMeta: true }, ['ctrl'], true],
    [{ cgButton: 3, wantMeta: true }, ['super'], true],
    [{ cgButton: 3, wantMeta: true }, [], false],
    [{ cgButton: 3, wantMeta: true }, ['super', 'alt'], false],
    [{ cgButton: 3, wantMeta: true, wantAlt: true }, ['super', 'alt'], true],
    [{ cgButton: 3, wantAlt: true }, ['alt'], true],
    [{ cgButton: 3, wantShift: 1 }, [], false],
    [{ cgButton: 3, wantShift: 1 }, ['shift'], true],
    [{ cgButton: 3, wantShift: 'yes', wantMeta: 0 }, ['shift'], true],
    [{ cgButton: 3, wantShift: true }, ['shift', 'ctrl'], false],
    [{ cgButton: '3' }, [], false],
    [{ cgButton: 3.9 }, [], true],
    [{ cgButton: 4 }, [], false],
  ];
  for (const [options, mods, fires] of cases) {
    quillet.configure(options);
    const count = await firedBy(() => press(8, mods), firingMods(options));
    assert.equal(count, fires ? 1 : 0, `${JSON.stringify(options)} with ${mods.join('+') || 'no modifiers'}`);
  }
  quillet.stop();
});

test('configure without an object turns the gesture off', async () => {
  quillet.start(record('press'));
  for (const arg of [undefined, 'cgButton', 3, null]) {
    quillet.configure({ cgButton: 3 });
    quillet.configure(arg);
    assert.equal(await firedBy(() => press(8)), 0, `configure(${arg})`);
  }
  quillet.stop();
});

test('Caps Lock and Num Lock do not count as modifiers', async () => {
  quillet.start(record('press'));
  quillet.configure({ cgButton: 3 });
  try {
    await xdotool('key', 'Caps_Lock');
    await xdotool('key', 'Num_Lock');
    assert.equal(quillet.heldModifiers(), false);
    assert.equal(await firedBy(() => press(8), []), 1);
    await xdotool('keydown', 'shift');
    assert.equal(quillet.heldModifiers(), true);
    await xdotool('keyup', 'shift');
    assert.equal(quillet.heldModifiers(), false);
  } finally {
    await xdotool('key', 'Caps_Lock');
    await xdotool('key', 'Num_Lock');
    quillet.stop();
  }
});

test('heldModifiers sees each of Shift, Control, Alt and Super', async () => {
  for (const key of ['shift', 'ctrl', 'alt', 'super']) {
    await xdotool('keydown', key);
    const held = quillet.heldModifiers();
    await xdotool('keyup', key);
    assert.equal(held, true, key);
  }
  assert.equal(quillet.heldModifiers(), false);
});

test('pause suppresses firing until resume; releases never fire', async () => {
  quillet.start(record('press'));
  quillet.configure({ cgButton: 3 });
  quillet.pause();
  assert.equal(await firedBy(async () => { await press(8); await press(8); }), 0);
  quillet.resume();
  assert.equal(await firedBy(() => press(8), []), 1);
  quillet.stop();
});

test('start twice: only the second callback fires, and the second start returns true', async () => {
  assert.equal(quillet.start(record('first')), true);
  assert.equal(quillet.start(record('second')), true);
  quillet.configure({ cgButton: 3 });
  fired = [];
  await firedBy(() => press(8), []);
  assert.deepEqual(fired, ['second', 'second']);
  quillet.stop();
});

test('after stop and start nothing fires until configure', async () => {
  quillet.start(record('press'));
  quillet.configure({ cgButton: 3 });
  assert.equal(await firedBy(() => press(8), []), 1);
  quillet.stop();
  quillet.start(record('press'));
  assert.equal(await firedBy(() => press(8)), 0);
  quillet.configure({ cgButton: 3 });
  assert.equal(await firedBy(() => press(8), []), 1);
  quillet.stop();
});

test('stop without start, and stop twice, do nothing', () => {
  quillet.stop();
  quillet.stop();
});
