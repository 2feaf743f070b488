'use strict';
// setPreventsActivation on a real window: the WM_HINTS input hint.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const { loadQuillet, GtkApp } = require('./desktop');

const quillet = loadQuillet();

function handle(id, bytes = 8) {
  const b = Buffer.alloc(bytes);
  b.writeBigUInt64LE(BigInt(id), 0);
  return b;
}

test('the input hint is read, set and read again', async (t) => {
  const app = new GtkApp('activation', { appId: false });
  t.after(() => app.close());
  const xid = await app.window('w', 'Activation window');
  assert.deepEqual(quillet.setPreventsActivation(handle(xid), true), { before: false, after: true });
  assert.deepEqual(quillet.setPreventsActivation(handle(xid), true), { before: true, after: true });
  const hints = execFileSync('xprop', ['-id', String(xid), 'WM_HINTS'], { encoding: 'utf8' });
  assert.match(hints, /Client accepts input or input focus: False/);
  assert.deepEqual(quillet.setPreventsActivation(handle(xid), false), { before: true, after: false });
  // A longer Buffer is fine: only its first 8 bytes count.
  const long = Buffer.concat([handle(xid), Buffer.from([1, 2, 3])]);
  assert.deepEqual(quillet.setPreventsActivation(long, false), { before: false, after: false });
});

test('no window, a short Buffer or an id of 0 give null', () => {
  assert.equal(quillet.setPreventsActivation(Buffer.alloc(4, 0xff), true), null);
  assert.equal(quillet.setPreventsActivation(handle(0), true), null);
  assert.equal(quillet.setPreventsActivation(handle(0x7fffff00), true), null);
  assert.equal(quillet.setPreventsActivation(handle(2n ** 40n), true), null);
});
