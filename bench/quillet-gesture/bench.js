'use strict';
// Gesture latency: from an XTEST press to the JavaScript callback, against the bare RECORD delivery
// of the same presses in the same run; and the tap thread's CPU time per event.
//
//     node bench.js QUILLET_DIR GESTURE_PROBE [PRESSES]
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const readline = require('readline');

const [dir, probe, countArg] = process.argv.slice(2);
const count = Number(countArg || 500);
const warmup = 20;
const quillet = require(dir);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function stats(ns) {
  const sorted = [...ns].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5) / 1000, p99: at(0.99) / 1000 };
}

// Time a thread of this process has spent on a CPU, in ns (the first field of its schedstat).
function threadCpuNs(tid) {
  return Number(fs.readFileSync(`/proc/self/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
}

function tapThread() {
  for (const tid of fs.readdirSync('/proc/self/task')) {
    if (fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === 'quillet-tap') return tid;
  }
  throw new Error('no tap thread');
}

async function main() {
  const bare = JSON.parse(execFileSync(probe, ['bare', '8', String(count)], { encoding: 'utf8' }));

  let onFire = null;
  if (!quillet.start(() => onFire && onFire(process.hrtime.bigint()))) throw new Error('no tap');
  quillet.configure({ cgButton: 3 });
  const tid = tapThread();
  const presser = spawn(probe, ['press', '8'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const sentTimes = readline.createInterface({ input: presser.stdout })[Symbol.asyncIterator]();

  const latencies = [];
  let cpu0 = 0;
  for (let i = 0; i < warmup + count; i++) {
    if (i === warmup) cpu0 = threadCpuNs(tid);
    const fired = new Promise((resolve) => { onFire = resolve; });
    presser.stdin.write('\n');
    const sent = BigInt((await sentTimes.next()).value);
    const at = await fired;
    if (i >= warmup) latencies.push(Number(at - sent));
    await sleep(4);
  }
  const cpuPerEvent = (threadCpuNs(tid) - cpu0) / count;
  presser.stdin.end();
  quillet.stop();

  const q = stats(latencies);
  const b = stats(bare.deliveryNs);
  const row = (name, s, cpu) => console.log(
    `${name.padEnd(28)} ${s.median.toFixed(0).padStart(8)} ${s.p99.toFixed(0).padStart(8)} ${(cpu / 1000).toFixed(1).padStart(10)}`);
  console.log(`${count} presses of X button 8`);
  console.log(`${'path'.padEnd(28)} ${'median'.padStart(8)} ${'p99'.padStart(8)} ${'cpu/event'.padStart(10)}  (microseconds)`);
  row('bare RECORD delivery', b, bare.cpuNsPerEvent);
  row('quillet: press to callback', q, cpuPerEvent);
  console.log(`ratio quillet / bare: median ${(q.median / b.median).toFixed(2)}, p99 ${(q.p99 / b.p99).toFixed(2)}, ` +
    `cpu/event ${(cpuPerEvent / bare.cpuNsPerEvent).toFixed(2)}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
