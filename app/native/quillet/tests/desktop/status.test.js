'use strict';
// Microphone users from the session's PulseAudio server and the notification status from its bus,
// with the servers missing, silent or present.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { loadQuillet, waitFor } = require('./desktop');

const quillet = loadQuillet();

// What one function gives in a fresh node process with the environment changed by env (a value
// of undefined removes the variable).
function inChild(fn, env) {
  const childEnv = { ...process.env };
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) delete childEnv[key];
    else childEnv[key] = value;
  }
  const script = `const r = require(process.env.QUILLET_DIR).${fn}();
    process.stdout.write(JSON.stringify(r === undefined ? 'undefined' : r));`;
  const out = spawnSync(process.execPath, ['-e', script], { env: childEnv, encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  return JSON.parse(out.stdout);
}

test('micCaptureApps lists a recording parecord, and nobody otherwise', async () => {
  assert.deepEqual(quillet.micCaptureApps(), []);
  const recorder = spawn('parecord', ['--device=holvarn_source', '--raw', '/dev/null'], { stdio: 'ignore' });
  try {
    const binary = path.basename(fs.realpathSync('/usr/bin/parecord'));
    const users = await waitFor('parecord recording', () => {
      const u = quillet.micCaptureApps();
      return u.length > 0 && u;
    });
    assert.deepEqual(users, [{ pid: recorder.pid, bundle: binary }]);
    assert.deepEqual(Object.keys(users[0]), ['pid', 'bundle']);
  } finally {
    recorder.kill();
  }
  await waitFor('the recorder gone', () => quillet.micCaptureApps().length === 0);
});

test('micCaptureApps is undefined without a sound server', () => {
  const nowhere = path.join(os.tmpdir(), `quillet-no-pulse-${process.pid}`);
  assert.equal(inChild('micCaptureApps', { PULSE_SERVER: `unix:${nowhere}` }), 'undefined');
});

const served = { authorization: 'authorized', badge: 'not-supported', alert: 'enabled' };
const noServer = { authorization: 'not-determined', badge: 'not-supported', alert: 'not-supported' };
const unknown = { authorization: 'unknown', badge: 'unknown', alert: 'unknown' };

test('notificationStatus with dunst serving the session', () => {
  const status = quillet.notificationStatus();
  assert.deepEqual(status, served);
  assert.deepEqual(Object.keys(status), ['authorization', 'badge', 'alert']);
});

test('notificationStatus without a session bus', () => {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-no-bus-'));
  try {
    assert.deepEqual(inChild('notificationStatus', { DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: empty }),
      unknown);
  } finally {
    fs.rmSync(empty, { recursive: true });
  }
});

test('notificationStatus on a bus without a server, then with one that never answers', async () => {
  const started = spawnSync('dbus-daemon', ['--config-file', path.join(__dirname, 'bare-bus.conf'), '--fork',
    '--print-address=1', '--print-pid=1'], { encoding: 'utf8' });
  assert.equal(started.status, 0, started.stderr);
  const [address, pid] = started.stdout.trim().split('\n');
  const env = { DBUS_SESSION_BUS_ADDRESS: address };
  let squatter;
  try {
    assert.deepEqual(inChild('notificationStatus', env), noServer);
    squatter = spawn(process.env.QUILLET_BUS_SQUATTER, ['org.freedesktop.Notifications'], {
      env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'],
    });
    const [line] = await Promise.race([
      readline.createInterface({ input: squatter.stdout })[Symbol.asyncIterator]().next().then((r) => [r.value]),
      new Promise((resolve) => squatter.on('exit', () => resolve(['exited']))),
    ]);
    assert.equal(line, 'ready');
    assert.deepEqual(inChild('notificationStatus', env), unknown);
  } finally {
    if (squatter) squatter.stdin.end();
    process.kill(Number(pid));
  }
});
