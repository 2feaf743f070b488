'use strict';
// The plug-in's accessibility layer against plain libatspi on the same desktop, in the same run:
// axMeetingScan of a GTK window of about 1,500 elements (nodes per second, time per scan) against a
// breadth-first libatspi walk reading the same attributes; browserUrl and focusedField latency
// (median and 90th percentile of CALLS calls) against the same queries written on libatspi alone.
// Each measurement alternates with its baseline.
//
//     node bench.js QUILLET_DIR AX_PROBE [SCANS] [CALLS]
const { execFile } = require('child_process');
const path = require('path');
const { GtkApp, waitFor } = require(path.join(__dirname, '../../app/native/quillet/tests/desktop/desktop.js'));

const [dir, probe, scansArg, callsArg] = process.argv.slice(2);
const scans = Number(scansArg || 5);
const calls = Number(callsArg || 200);
const quillet = require(dir);

function runProbe(...args) {
  return new Promise((resolve, reject) => {
    execFile(probe, args.map(String), { maxBuffer: 16 << 20 }, (error, stdout) =>
      (error ? reject(error) : resolve(JSON.parse(stdout))));
  });
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
const median = (values) => quantile(values, 0.5);
const ms = (from, to) => Number(to - from) / 1e6;

function timeCalls(n, call) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    call();
    times.push(ms(t0, process.hrtime.bigint()));
  }
  return times;
}

async function main() {
  const tree = new GtkApp('benchtree');
  const web = new GtkApp('benchweb');
  const form = new GtkApp('benchform');
  try {
    await tree.command('tree', 't', JSON.stringify('Bench tree'), 1500);
    await web.command('web', 'w', JSON.stringify('Bench page'), JSON.stringify('https://meet.example.org/bench'));
    await form.command('form', 'f', JSON.stringify('Bench form'));
    await form.command('focus', 'f', 'entry');
    await waitFor('the form in front', () => quillet.frontApp().bundleId === form.appId);

    // The first message to an application makes libatspi read its cache, in each process once.
    // Ours and the baseline take turns, so that a change of the machine's load hits both.
    const options = { titleHint: 'Bench tree', maxNodes: 1 << 20, maxDepth: 1000, budgetMs: 1e9 };
    const first = await quillet.axMeetingScan([tree.className], options);
    const scanCalls = [];
    const scanWork = [];
    const walkMs = [];
    for (let i = 0; i < scans; i++) {
      const t0 = process.hrtime.bigint();
      const r = await quillet.axMeetingScan([tree.className], options);
      scanCalls.push(ms(t0, process.hrtime.bigint()));
      scanWork.push(r.ms);
      if (r.nodeCount !== first.nodeCount || r.truncated) throw new Error('the scans differ');
      const walk = await runProbe('walk', tree.pid, 'Bench tree', 2);
      if (walk.count !== first.nodeCount) throw new Error(`the walk saw ${walk.count} nodes, the scan ${first.nodeCount}`);
      walkMs.push(walk.ms[1]);
    }

    const url = 'https://meet.example.org/bench';
    if (quillet.browserUrl(web.className) !== url) throw new Error('browserUrl does not see the page');
    if (quillet.focusedField() !== 'text') throw new Error('focusedField does not see the entry');
    const rounds = 4;
    const perRound = Math.ceil(calls / rounds);
    const [urlTimes, focusTimes, urlBase, focusBase] = [[], [], [], []];
    for (let r = 0; r < rounds; r++) {
      urlTimes.push(...timeCalls(perRound, () => quillet.browserUrl(web.className)));
      urlBase.push(...(await runProbe('url', web.pid, perRound + 1)).ms.slice(1));
      focusTimes.push(...timeCalls(perRound, () => quillet.focusedField()));
      focusBase.push(...(await runProbe('focus', form.pid, perRound + 1)).ms.slice(1));
    }

    const n = first.nodeCount;
    console.log(`axMeetingScan of a GTK window of ${n} elements, median of ${scans} scans each after one warm-up`);
    console.log(`${'path'.padEnd(34)} ${'ms/scan'.padStart(9)} ${'nodes/s'.padStart(9)}`);
    const row = (name, t) => console.log(`${name.padEnd(34)} ${t.toFixed(1).padStart(9)} ${(n / t * 1000).toFixed(0).padStart(9)}`);
    row('plain libatspi walk (ax_probe)', median(walkMs));
    row('axMeetingScan: work on the worker', median(scanWork));
    row('axMeetingScan: call to promise', median(scanCalls));
    console.log(`ratio scan / plain walk: ${(median(scanCalls) / median(walkMs)).toFixed(2)} (call), ` +
      `${(median(scanWork) / median(walkMs)).toFixed(2)} (work)`);
    console.log();
    console.log(`latency over ${rounds * perRound} calls in ${rounds} rounds (ms)`);
    console.log(`${'query'.padEnd(34)} ${'median'.padStart(9)} ${'p90'.padStart(9)}`);
    const lat = (name, t) => console.log(`${name.padEnd(34)} ${median(t).toFixed(3).padStart(9)} ${quantile(t, 0.9).toFixed(3).padStart(9)}`);
    lat('plain libatspi address search', urlBase);
    lat('browserUrl (WebKitGTK page)', urlTimes);
    lat('plain libatspi focus search', focusBase);
    lat('focusedField (GTK entry)', focusTimes);
    console.log(`ratio browserUrl / plain: median ${(median(urlTimes) / median(urlBase)).toFixed(2)}; ` +
      `focusedField / plain: median ${(median(focusTimes) / median(focusBase)).toFixed(2)}`);
  } finally {
    await Promise.all([tree.close(), web.close(), form.close()]);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
