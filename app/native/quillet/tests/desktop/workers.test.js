'use strict';
// The plug-in loaded into several worker threads of one process: the input monitor has one owner
// at a time and refuses the others, and workers that end or are terminated while they call in
// leave the process sound.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runNode } = require('./desktop');

// Runs script (which has q, the plug-in, and spawn(body, data), a worker running body with
// workerData) and returns the JSON it prints, after checking that the process ended normally
// with nothing on standard error.
async function inProcess(script) {
  const result = await runNode(`
    const { Worker } = require('worker_threads');
    const q = require(process.env.QUILLET_DIR);
    const head = "const { workerData, parentPort } = require('worker_threads');" +
      'const q = require(process.env.QUILLET_DIR);';
    const spawn = (body, data) => new Worker(head + body, { eval: true, workerData: data });
    const next = (w) => new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
    (async () => { ${script} })().catch((e) => { console.error(e); process.exitCode = 1; });
  `, 60000);
  assert.deepEqual({ code: result.code, signal: result.signal, err: result.err }, { code: 0, signal: null, err: '' });
  return JSON.parse(result.out);
}

test('two workers starting the monitor at once: one owns it, the other is refused', async () => {
  const rounds = await inProcess(`
    const rounds = [];
    for (let r = 0; r < 12; r++) {
      const gate = new Int32Array(new SharedArrayBuffer(4));
      const body = \`
        Atomics.add(workerData, 0, 1);
        while (Atomics.load(workerData, 0) < 2) {}
        parentPort.postMessage(q.start(() => {}));
        parentPort.once('message', (how) => {
          if (how === 'stop') q.stop();
          parentPort.close();
        });
      \`;
      const workers = [spawn(body, gate), spawn(body, gate)];
      const started = await Promise.all(workers.map(next));
      // Half the rounds stop and end; the others are terminated with the monitor running.
      if (r % 2 === 0) {
        await Promise.all(workers.map((w) => { w.postMessage('stop'); return new Promise((resolve) => w.once('exit', resolve)); }));
      } else {
        await Promise.all(workers.map((w) => w.terminate()));
      }
      rounds.push(started.sort());
    }
    console.log(JSON.stringify(rounds));
  `);
  for (const started of rounds) assert.deepEqual(started, [false, true]);
});

test('the monitor passes on when its owner stops or its worker ends', async () => {
  const seen = await inProcess(`
    const seen = {};
    const owner = spawn(\`
      parentPort.postMessage(q.start(() => {}));
      parentPort.on('message', (what) => {
        if (what === 'stop') { q.stop(); parentPort.postMessage('stopped'); }
        if (what === 'start') parentPort.postMessage(q.start(() => {}));
      });
    \`);
    seen.ownerStarts = await next(owner);
    seen.mainWhileOwned = q.start(() => {});
    // Another environment's calls leave the owner's monitor alone.
    q.configure({ cgButton: 3 });
    q.stop();
    owner.postMessage('start');
    seen.ownerReplaces = await next(owner);
    owner.postMessage('stop');
    await next(owner);
    seen.mainAfterStop = q.start(() => {});
    owner.postMessage('start');
    seen.ownerWhileMainOwns = await next(owner);
    q.stop();
    owner.postMessage('start');
    seen.ownerAgain = await next(owner);
    await owner.terminate();
    seen.mainAfterTermination = q.start(() => {});
    q.stop();
    console.log(JSON.stringify(seen));
  `);
  assert.deepEqual(seen, {
    ownerStarts: true,
    mainWhileOwned: false,
    ownerReplaces: true,
    mainAfterStop: true,
    ownerWhileMainOwns: false,
    ownerAgain: true,
    mainAfterTermination: true,
  });
});

test('workers that call in all the while are terminated at any moment', async () => {
  const done = await inProcess(`
    const body = \`
      const calls = [
        () => q.start(() => {}), () => q.configure({ cgButton: 3 }), () => q.pause(), () => q.resume(),
        () => q.stop(), () => q.heldModifiers(), () => q.typeText(''), () => q.frontApp(),
        () => q.windowTitles(['nothing-by-this-name']), () => q.focusedField(), () => q.selectedText(),
        () => q.micCaptureApps(), () => q.notificationStatus(), () => q.canAutomate('org.example.none'),
        () => q.axMeetingScan(['nothing-by-this-name']),
      ];
      let i = workerData;
      const spin = () => { for (let k = 0; k < 5; k++) calls[i++ % calls.length](); setImmediate(spin); };
      parentPort.postMessage('up');
      spin();
    \`;
    for (let round = 0; round < 5; round++) {
      const workers = [0, 1, 2, 3].map((n) => spawn(body, n * 4));
      await Promise.all(workers.map(next));
      await new Promise((resolve) => setTimeout(resolve, 20 + 40 * round));
      await Promise.all(workers.map((w) => w.terminate()));
    }
    const ok = q.start(() => {});
    q.stop();
    console.log(JSON.stringify(ok));
  `);
  assert.equal(done, true);
});
