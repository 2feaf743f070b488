'use strict';
// A process that ends while the input monitor runs ends normally.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./desktop');

// Only the end matters here, not what the script printed.
const run = async (script) => {
  const { code, signal, err } = await runNode(script);
  return { code, signal, err };
};

const start = `
  const q = require(process.env.QUILLET_DIR);
  if (!q.start(() => {})) throw new Error('no tap');
  q.configure({ cgButton: 3 });
`;

test('process.exit with the monitor running', async () => {
  assert.deepEqual(await run(start + 'setTimeout(() => process.exit(0), 100);'), { code: 0, signal: null, err: '' });
});

test('a worker whose environment ends with the monitor running', async () => {
  const script = `
    const { Worker } = require('worker_threads');
    const w = new Worker(${JSON.stringify(start + "require('worker_threads').parentPort.postMessage('up');")}, { eval: true });
    w.on('message', () => w.terminate().then(() => console.log('terminated')));
  `;
  assert.deepEqual(await run(script), { code: 0, signal: null, err: '' });
});
