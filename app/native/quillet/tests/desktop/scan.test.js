'use strict';
// The meeting scan against real GTK windows, checked against the raw AT-SPI tree.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('child_process');
const path = require('path');
const { loadQuillet, sleep, launcher } = require('./desktop');

const quillet = loadQuillet();
const launch = launcher(test);

function rawTree(pid, title) {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/python3', [path.join(__dirname, 'atspi_tree.py'), String(pid), title],
      { maxBuffer: 64 << 20 }, (error, stdout) => (error ? reject(error) : resolve(JSON.parse(stdout))));
  });
}

// How the scan names AT-SPI roles.
const roles = {
  entry: 'AXTextField', 'password text': 'AXSecureTextField', 'combo box': 'AXComboBox',
  'document web': 'AXWebArea', 'push button': 'AXButton', 'check box': 'AXCheckBox',
  'radio button': 'AXRadioButton', frame: 'AXWindow', window: 'AXWindow', dialog: 'AXWindow',
  label: 'AXStaticText',
};
function axRole(raw) {
  if (raw.role === 'text') return raw.singleLine ? 'AXTextField' : 'AXTextArea';
  return roles[raw.role] || `AX${raw.role.split(/[ _-]/).map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join('')}`;
}
function axValue(raw) {
  if (raw.text !== undefined) return raw.text;
  if (raw.number !== undefined) return String(Number(raw.number.toPrecision(6)));
  if (raw.checked !== undefined) return String(raw.checked);
  return '';
}

let tree;
let small;
test.before(async () => {
  tree = launch('tree');
  await tree.command('tree', 'big', JSON.stringify('Big tree window'), 1500);
  small = launch('scan', { appId: false });
  await small.command('tree', 'small', JSON.stringify('Small tree window'), 150);
  await tree.accessible(quillet, 'Big tree window');
  await small.accessible(quillet, 'Small tree window');
  // The first message to an application makes libatspi read its whole cache: not a cost of the
  // scans measured below.
  assert.ok(await quillet.axMeetingScan([tree.className], { maxNodes: 1 }));
});

const scan = (app, options) => quillet.axMeetingScan([app.className], { budgetMs: 20000, ...options });

test('the scan is the raw AT-SPI tree, node by node', async () => {
  const raw = await rawTree(small.pid, 'Small tree window');
  const result = await scan(small);
  assert.ok(result, 'a window was scanned');
  assert.deepEqual(Object.keys(result), ['pid', 'appName', 'windowTitle', 'windowFrame', 'nodes', 'nodeCount',
    'truncated', 'ms']);
  assert.equal(result.pid, small.pid);
  assert.equal(result.appName, small.className);
  assert.equal(result.windowTitle, 'Small tree window');
  assert.equal(result.truncated, false);
  assert.equal(result.nodeCount, raw.length);
  assert.equal(result.nodes.length, raw.length);
  const [wx, wy, ww, wh] = raw[0].extents;
  assert.deepEqual(result.windowFrame, { x: wx, y: wy, w: ww, h: wh });
  raw.forEach((r, i) => {
    const node = result.nodes[i];
    const where = `node ${i} (${r.role} ${JSON.stringify(r.name)})`;
    assert.equal(node.role, axRole(r), where);
    assert.equal(node.depth, r.depth, where);
    assert.equal(node.parent, r.parent, where);
    assert.equal(node.title, r.name || undefined, where);
    assert.equal(node.desc, r.description || undefined, where);
    assert.equal(node.ident, r.id || undefined, where);
    assert.equal(node.value, axValue(r) || undefined, where);
    assert.equal(node.subrole, r.role === 'frame' ? 'AXStandardWindow' : undefined, where);
    if (r.extents === null) {
      assert.equal(node.frame, undefined, where);
    } else {
      const [x, y, w, h] = r.extents;
      const want = { x: x - wx, y: y - wy, w, h };
      for (const k of ['x', 'y', 'w', 'h']) assert.ok(Math.abs(node.frame[k] - want[k]) <= 1, `${where} ${k}`);
    }
    const keys = Object.keys(node);
    assert.deepEqual(keys.slice(0, 3), ['role', 'depth', 'parent'], where);
    const order = ['role', 'depth', 'parent', 'subrole', 'title', 'value', 'desc', 'ident', 'frame'];
    assert.deepEqual(keys, order.filter((k) => keys.includes(k)), where);
  });
  assert.ok(result.nodes.some((n) => n.role === 'AXCheckBox' && n.value === 'true'));
  assert.ok(result.nodes.some((n) => n.role === 'AXCheckBox' && n.value === 'false'));
});

test('maxNodes 1 gives the window alone; maxDepth 1 the window and its children', async () => {
  const one = await scan(small, { maxNodes: 1 });
  assert.equal(one.nodeCount, 1);
  assert.equal(one.truncated, true);
  assert.equal(one.nodes[0].role, 'AXWindow');
  assert.equal(one.nodes[0].depth, 0);
  assert.equal(one.nodes[0].parent, -1);
  assert.deepEqual(one.nodes[0].frame, { x: 0, y: 0, w: one.windowFrame.w, h: one.windowFrame.h });

  const shallow = await scan(small, { maxDepth: 1 });
  assert.equal(shallow.truncated, false);
  assert.ok(shallow.nodeCount > 1);
  assert.deepEqual([...new Set(shallow.nodes.map((n) => n.depth))], [0, 1]);
  for (const options of [{ maxNodes: 0 }, { maxNodes: -5 }]) assert.equal((await scan(small, options)).nodeCount, 1);
  assert.ok((await scan(small, { maxNodes: '1' })).nodeCount > 1, 'a string counts as absent');
});

test('a budget of 10 ms acts as 50 ms', async () => {
  const result = await quillet.axMeetingScan([tree.className], { budgetMs: 10 });
  assert.ok(result);
  assert.equal(result.truncated, true);
  assert.ok(result.ms >= 50, `stopped after ${result.ms} ms`);
  assert.ok(result.nodeCount < 1500, `${result.nodeCount} nodes`);
});

test('a scan started while another walks resolves with null at once', async () => {
  const first = scan(tree);
  let firstDone = false;
  first.then(() => { firstDone = true; });
  // The first walks for a second or more: long after its work has taken the flag.
  await sleep(300);
  const second = await scan(tree);
  assert.equal(second, null);
  assert.equal(firstDone, false, 'the second resolved while the first was still walking');
  const result = await first;
  assert.ok(result);
  assert.ok(result.nodeCount > 1000, `${result.nodeCount} nodes`);
  assert.ok(await scan(small), 'the flag is free again');
});

test('window choice: the largest without a hint, the first title holding the hint with one', async () => {
  const app = launch('choice');
  await app.window('untitled', '', 1400, 900);
  await app.window('small', 'Daily standup', 800, 600);
  await app.window('big', 'Calendar', 1200, 800);
  await app.accessible(quillet, 'Calendar');
  assert.equal((await scan(app)).windowTitle, '', 'the untitled one is the largest');
  assert.equal((await scan(app, { titleHint: 'STANDUP' })).windowTitle, 'Daily standup');
  assert.equal((await scan(app, { titleHint: 'calendar' })).windowTitle, 'Calendar');
  assert.equal(await scan(app, { titleHint: 'retro' }), null);
  // No match in the first candidate: the next one is scanned.
  const result = await quillet.axMeetingScan([app.className, small.className], { titleHint: 'small tree' });
  assert.equal(result.pid, small.pid);
  assert.equal(result.appName, small.className);
});

test('texts are cut to their caps at character boundaries, the window title is not', async () => {
  const app = launch('caps');
  const title = `${'t'.repeat(199)}é${'u'.repeat(49)}`;
  assert.equal(Buffer.byteLength(title), 250);
  await app.window('w', title, 400, 200);
  await app.accessible(quillet, title);
  const result = await scan(app);
  assert.equal(result.windowTitle, title);
  assert.equal(result.nodes[0].title, 't'.repeat(199));
});

test('no matching application resolves with null; options of another type are the defaults', async () => {
  assert.equal(await quillet.axMeetingScan(['no such application']), null);
  const result = await quillet.axMeetingScan([small.className.toLowerCase()], 'not an object');
  assert.equal(result.windowTitle, 'Small tree window');
});
