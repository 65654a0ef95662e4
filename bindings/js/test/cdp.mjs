// Headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe): messages are JSON, each ended by a NUL, written
// to the browser's descriptor 3 and read from its descriptor 4. No
// WebSocket and no npm package stand between the test and the browser.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { findChromium } from '../../../tests/support/node/common.mjs';

export class Browser {
  // flags: Chromium's own command-line flags, added to the usual headless ones.
  static async launch({ profile, flags = [], log }) {
    const args = [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--no-default-browser-check',
      '--disable-default-apps', '--disable-extensions', '--disable-breakpad', '--disable-domain-reliability',
      '--disable-client-side-phishing-detection', '--no-proxy-server', '--disable-dev-shm-usage', '--mute-audio',
      '--password-store=basic', '--disable-features=Translate,OptimizationHints,MediaRouter',
      '--remote-debugging-pipe', ...flags, 'about:blank',
    ];
    // The sandbox cannot start as root; as anyone else it stays on.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const child = spawn(findChromium(), args, {
      stdio: ['ignore', 'ignore', log ? fs.openSync(log, 'a') : 'ignore', 'pipe', 'pipe'],
    });
    const browser = new Browser(child);
    await browser.send('Target.setDiscoverTargets', { discover: true });
    return browser;
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.exited = null;
    let buffer = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
        const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
    child.on('exit', (code, signal) => {
      this.exited = { code, signal };
      for (const { reject } of this.pending.values()) reject(new Error(`chromium exited (${code ?? signal})`));
      this.pending.clear();
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
      else waiting.resolve(message.result);
      return;
    }
    for (const l of [...this.listeners]) l(message);
  }

  // One command, to the browser or (with sessionId) to a page; bounded in time.
  send(method, params = {}, sessionId, timeoutMs = 20000) {
    if (this.exited) return Promise.reject(new Error('chromium has exited'));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, {
        method,
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.child.stdio[3].write(`${JSON.stringify(message)}\0`);
    });
  }

  on(listener) {
    this.listeners.push(listener);
    return () => { this.listeners = this.listeners.filter((l) => l !== listener); };
  }

  // A new tab, attached; its console lines are kept for failure messages.
  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, sessionId);
    await page.send('Runtime.enable');
    await page.send('Page.enable');
    return page;
  }

  async close() {
    if (this.exited) return;
    await this.send('Browser.close', {}, undefined, 5000).catch(() => {});
    const end = Date.now() + 5000;
    while (!this.exited && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    if (!this.exited) this.child.kill('SIGKILL');
  }
}

export class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.console = [];
    browser.on((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Runtime.consoleAPICalled')
        this.console.push(m.params.args.map((a) => a.value ?? a.description).join(' '));
      if (m.method === 'Runtime.exceptionThrown') this.console.push(m.params.exceptionDetails.text);
    });
  }

  send(method, params, timeoutMs) {
    return this.browser.send(method, params, this.sessionId, timeoutMs);
  }

  // Loads a URL and waits for its load event.
  async goto(url, timeoutMs = 20000) {
    const loaded = new Promise((resolve, reject) => {
      const timer = setTimeout(() => { off(); reject(new Error(`${url} did not load within ${timeoutMs} ms`)); },
        timeoutMs);
      const off = this.browser.on((m) => {
        if (m.sessionId === this.sessionId && m.method === 'Page.loadEventFired') {
          clearTimeout(timer);
          off();
          resolve();
        }
      });
    });
    const result = await this.send('Page.navigate', { url });
    if (result.errorText) throw new Error(`${url}: ${result.errorText}`);
    await loaded;
  }

  // Runs an expression in the page, awaiting what it returns; its value
  // comes back by JSON.
  async evaluate(expression, timeoutMs = 60000) {
    const r = await this.send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true }, timeoutMs);
    if (r.exceptionDetails)
      throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  close() {
    return this.browser.send('Target.closeTarget', { targetId: this.targetId }).catch(() => {});
  }
}
