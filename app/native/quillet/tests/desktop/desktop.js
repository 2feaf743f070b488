'use strict';
// What the plug-in's desktop tests share: the plug-in, GTK applications to drive, XTEST input
// through xdotool, and waiting.
const { spawn, execFile } = require('child_process');
const path = require('path');
const readline = require('readline');

function loadQuillet() {
  const dir = process.env.QUILLET_DIR;
  if (!dir) throw new Error('QUILLET_DIR names the built plug-in folder');
  return require(dir);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, test, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function xdotool(...args) {
  return new Promise((resolve, reject) => {
    execFile('xdotool', args, (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
}

// Runs a script in a node process of its own; resolves with its exit code, signal and standard
// error. One that takes longer than timeoutMs is killed.
function runNode(script, timeoutMs = 20000) {
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  return new Promise((resolve) => child.on('exit', (code, signal) => {
    clearTimeout(timer);
    resolve({ code, signal, err, out });
  }));
}

let serial = 0;

// One GTK application process. Names are unique per test run so that runs do not see each other.
class GtkApp {
  constructor(label, { appId = true } = {}) {
    serial += 1;
    const tag = `${label}${process.pid}x${serial}`;
    this.name = `quillet-${tag}`;
    this.className = `Quillet${tag}`;
    this.appId = appId ? `org.holvarn.Test.${tag}` : null;
    const args = [path.join(__dirname, 'gtk_app.py'), '--wm-name', this.name, '--wm-class', this.className];
    if (this.appId) args.push('--app-id', this.appId);
    this.proc = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pid = this.proc.pid;
    this.waiters = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
    });
    this.ready = this.reply();
  }

  reply() {
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  async command(...words) {
    await this.ready;
    const answer = this.reply();
    this.proc.stdin.write(words.join('\t') + '\n');
    const line = await answer;
    if (line === undefined || line.startsWith('error')) {
      throw new Error(`gtk_app ${words[0]}: ${line}`);
    }
    return line;
  }

  async window(key, title, width = 320, height = 80) {
    const line = await this.command('window', key, JSON.stringify(title), width, height);
    return Number(line.split(' ')[1]);
  }

  // Waits until the plug-in sees a window of this application titled title over AT-SPI: an
  // application's accessible objects reach the registry a little after its windows are mapped.
  async accessible(quillet, title) {
    await waitFor(`${JSON.stringify(title)} over AT-SPI`, () => quillet.windowTitles([this.className]).includes(title),
      10000);
  }

  async text(key) {
    return JSON.parse((await this.command('text', key)).slice(5));
  }

  async close() {
    if (this.proc.exitCode !== null) return;
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 3000);
    await this.exited;
    clearTimeout(timer);
  }
}

// A function that starts GTK applications for one test file; they are all closed after its last
// test.
function launcher(test) {
  const apps = [];
  test.after(async () => {
    await Promise.all(apps.map((app) => app.close()));
  });
  return (label, options) => {
    const app = new GtkApp(label, options);
    apps.push(app);
    return app;
  };
}

module.exports = { loadQuillet, sleep, waitFor, xdotool, runNode, GtkApp, launcher };
