// Real agents and simulated printers on loopback for the client's tests.
// ORVAN_AGENT and ORVAN_SIM name the two programs (ctest sets them).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { until, WAIT_MS } from '../../../tests/support/node/common.mjs';

export { sleep, until } from '../../../tests/support/node/common.mjs';

function tail(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-20).join('\n');
  } catch {
    return '(no log)';
  }
}

function program(name) {
  const p = process.env[name];
  if (!p) throw new Error(`${name} is not set (the path of the program)`);
  return p;
}

export class Harness {
  constructor(label) {
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), `orvan-js-${label}-`));
    this.children = [];
    this.closers = [];
  }

  track(name, child, log) {
    const entry = { name, child, log, exited: null };
    child.on('exit', (code, signal) => { entry.exited = { code, signal }; });
    this.children.push(entry);
    return entry;
  }

  // A simulated printer at a free loopback address, with a state file the
  // test can change (fine, paper-end, cover-open...) and its jobs kept.
  async sim(label, extra = []) {
    const ready = path.join(this.work, `ready-${label}`);
    const log = path.join(this.work, `sim-${label}.log`);
    const state = path.join(this.work, `state-${label}`);
    const jobs = path.join(this.work, `jobs-${label}`);
    setState(state, 'fine');
    const child = spawn(program('ORVAN_SIM'),
      ['--address', 'auto', '--ready-file', ready, '--state-file', state, '--jobs', jobs, ...extra],
      { stdio: ['ignore', 'ignore', fs.openSync(log, 'w')] });
    const entry = this.track(`simulator ${label}`, child, log);
    const address = await until(`simulator ${label} to start`, () => {
      if (entry.exited) throw new Error(`it exited: ${tail(log)}`);
      const text = fs.existsSync(ready) ? fs.readFileSync(ready, 'utf8') : '';
      return text.endsWith('\n') ? text.trim() : null;
    });
    return {
      address, state, jobs,
      set: (s) => setState(state, s),
      // The jobs the printer took, each as its bytes.
      printed: () => (fs.existsSync(jobs) ? fs.readdirSync(jobs).filter((f) => /^job-\d+\.bin$/.test(f)).sort()
        .map((f) => fs.readFileSync(path.join(jobs, f))) : []),
    };
  }

  // An agent on LISTEN (127.0.0.1:0 by default); resolves with its base URL.
  async agent(label, args, listen = '127.0.0.1:0') {
    const log = path.join(this.work, `agent-${label}.log`);
    const child = spawn(program('ORVAN_AGENT'),
      ['--listen', listen, '--db', path.join(this.work, `agent-${label}.db`), '--poll', '200', ...args],
      { stdio: ['ignore', 'pipe', fs.openSync(log, 'a')] });
    const entry = this.track(`agent ${label}`, child, log);
    const lines = readline.createInterface({ input: child.stdout });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`agent ${label} did not listen: ${tail(log)}`)), WAIT_MS);
      lines.on('line', (line) => {
        const m = /^orvan-agent: listening on (http:\/\/[\d.]+:(\d+))$/.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve({ base: m[1], port: Number(m[2]), log, entry });
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`agent ${label} exited (${code}): ${tail(log)}`));
      });
    });
  }

  tokenFile(token) {
    const file = path.join(this.work, `token-${token.length}-${this.children.length}`);
    fs.writeFileSync(file, `${token}\n`, { mode: 0o600 });
    return file;
  }

  onClose(fn) {
    this.closers.push(fn);
  }

  async close() {
    for (const fn of this.closers.reverse()) await fn();
    for (const entry of this.children) {
      if (entry.exited) continue;
      entry.child.kill('SIGTERM');
      await until(`${entry.name} to stop`, () => entry.exited, 10000).catch(() => entry.child.kill('SIGKILL'));
    }
    if (!process.env.ORVAN_KEEP_WORK) fs.rmSync(this.work, { recursive: true, force: true });
  }
}

// The simulator reads its state file at any moment: the new state arrives
// whole, by rename.
export function setState(file, state) {
  fs.writeFileSync(`${file}.new`, `${state}\n`);
  fs.renameSync(`${file}.new`, file);
}

export function receipt(marker) {
  return { elements: [{ text: 'THE CORNER CAFE', align: 'center', bold: true }, { text: marker },
    { line: ['Flat white', '3.40'] }, { cut: 'partial' }] };
}

// How many of the printer's jobs carry the marker.
export function copies(sim, marker) {
  return sim.printed().filter((b) => b.toString('latin1').includes(marker)).length;
}
