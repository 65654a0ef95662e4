// The dashboard in the system's headless Chromium, against a real agent and
// simulated printers on loopback: what a person at the counter sees must be
// what the printers did, and it must change without a reload.
//
//   node dashboard_test.mjs --agent PATH --sim PATH --modules NODE_MODULES --out DIR --readme README.md
//
// Chromium comes from ORVAN_CHROMIUM or the PATH. Screenshots go to DIR.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { findChromium, sleep, until, WAIT_MS } from '../../support/node/common.mjs';

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!key.startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${key}`);
    out[key.slice(2)] = argv[i + 1];
  }
  for (const need of ['agent', 'sim', 'modules', 'out', 'readme']) {
    if (!out[need]) throw new Error(`--${need} is required`);
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const require = createRequire(path.join(path.dirname(path.resolve(args.modules)), 'resolve-from-here.js'));
const puppeteer = require('puppeteer-core');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvan-dashboard-'));
fs.mkdirSync(args.out, { recursive: true });
fs.rmSync(path.join(args.out, 'dashboard-failure.png'), { force: true });
const children = [];
let passed = 0;

function ok(what) {
  passed += 1;
  console.log(`ok ${passed} - ${what}`);
}

function tail(file, lines = 30) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch (err) {
    return '(no log)';
  }
}

function track(name, child, log) {
  const entry = { name, child, log, exited: null };
  child.on('exit', (code, signal) => {
    entry.exited = { code, signal };
  });
  children.push(entry);
  return entry;
}

async function stop(entry, timeoutMs = 10000) {
  if (!entry || entry.exited) return;
  entry.child.kill('SIGTERM');
  try {
    await until(`${entry.name} to stop`, () => entry.exited, timeoutMs);
  } catch (err) {
    entry.child.kill('SIGKILL');
    await until(`${entry.name} to die`, () => entry.exited, 5000).catch(() => {});
  }
}

async function startSim(label, extra) {
  const ready = path.join(work, `ready-${label}`);
  const log = path.join(work, `sim-${label}.log`);
  const child = spawn(args.sim, ['--address', 'auto', '--ready-file', ready, ...extra],
    { stdio: ['ignore', 'ignore', fs.openSync(log, 'w')] });
  const entry = track(`simulator ${label}`, child, log);
  const address = await until(`simulator ${label} to start`, () => {
    if (entry.exited) throw new Error(`it exited: ${tail(log)}`);
    const text = fs.existsSync(ready) ? fs.readFileSync(ready, 'utf8') : '';
    return text.endsWith('\n') ? text.trim() : null;
  });
  return { ...entry, address };
}

// The simulator reads its state file at any moment: the new state arrives
// whole, by rename.
function setState(file, state) {
  fs.writeFileSync(`${file}.new`, `${state}\n`);
  fs.renameSync(`${file}.new`, file);
}

const db = path.join(work, 'agent.db');
let agentArgs = [];

function startAgentOnce(listen, extra = agentArgs, name = 'agent') {
  const log = path.join(work, `${name}.log`);
  const store = name === 'agent' ? db : path.join(work, `${name}.db`);
  const child = spawn(args.agent, ['--listen', listen, '--db', store, '--poll', '200', ...extra],
    { stdio: ['ignore', 'pipe', fs.openSync(log, 'a')] });
  const entry = track(name, child, log);
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the agent did not say where it listens: ${tail(log)}`)), WAIT_MS);
    lines.on('line', (line) => {
      const match = /^orvan-agent: listening on (http:\/\/127\.0\.0\.1:(\d+))$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve({ ...entry, base: match[1], port: Number(match[2]) });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the agent exited (${code}) before it listened: ${tail(log)}`));
    });
  });
}

// A restarted agent must come back on the port the page knows. That port
// was free a moment ago, but some other program may take it as the local
// end of a connection of its own: such a connection is short, so the start
// is tried again for a few seconds.
async function restartAgentOn(port) {
  const end = Date.now() + 15000;
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startAgentOnce(`127.0.0.1:${port}`);
    } catch (err) {
      if (Date.now() > end || attempt >= 30) throw err;
      await sleep(500);
    }
  }
}

async function api(base, method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + route, init);
  const text = await res.text();
  return { status: res.status, type: res.headers.get('content-type') || '', body: text ? JSON.parse(text) : null };
}

function receipt(marker, lines) {
  return {
    elements: [
      { text: 'THE CORNER CAFE', align: 'center', bold: true, size: [2, 2] },
      { text: marker, align: 'center' },
      { rule: '-' },
      ...lines.map(([item, price]) => ({ line: [item, price] })),
      { rule: '-' },
      { line: ['TOTAL', lines.reduce((sum, [, price]) => sum + Number(price), 0).toFixed(2)], bold: true },
      { feed: 2 },
      { cut: 'partial' },
    ],
  };
}

async function postJob(base, printer, marker, lines) {
  const answer = await api(base, 'POST', `/v1/printers/${printer}/jobs`, receipt(marker, lines));
  assert.equal(answer.status, 201, `POST a job to ${printer}: ${JSON.stringify(answer.body)}`);
  return answer.body;
}

// Which markers a simulator has received, from the job files it keeps.
function printedMarkers(dir, markers) {
  if (!fs.existsSync(dir)) return [];
  const files = fs.readdirSync(dir).filter((f) => /^job-\d+\.bin$/.test(f));
  const all = files.map((f) => fs.readFileSync(path.join(dir, f)).toString('latin1')).join('\n');
  return markers.filter((m) => all.includes(m));
}

// The README's page that prints from the browser, served as a till would
// serve it: from an origin of its own, which the agent is told to allow.
// The page names the agent's default address; it is pointed at this run's.
const README_AGENT = 'http://127.0.0.1:8631';

function tillPageFromReadme() {
  const text = fs.readFileSync(args.readme, 'utf8');
  const at = text.indexOf('## The print agent');
  assert.ok(at >= 0, 'the README has its section on the agent');
  const block = /```html\n([\s\S]*?)```/.exec(text.slice(at));
  assert.ok(block, 'the README shows a page that prints from the browser');
  assert.equal(block[1].split(README_AGENT).length, 2, `the page posts to ${README_AGENT}`);
  return block[1];
}

async function serveTillPage() {
  const page = tillPageFromReadme();
  const till = { agentBase: README_AGENT, origin: '' };
  const server = http.createServer((req, res) => {
    if (req.url !== '/till.html') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page.replace(README_AGENT, till.agentBase));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  till.origin = `http://127.0.0.1:${server.address().port}`;
  children.push({ name: 'till page server', close: () => new Promise((resolve) => server.close(resolve)) });
  return till;
}

// Receipts that did not come from this test's own posts: each of those
// carries a DASH- marker.
function tillReceipts(dir) {
  if (!fs.existsSync(dir)) return 0;
  return fs.readdirSync(dir).filter((f) => /^job-\d+\.bin$/.test(f))
    .map((f) => fs.readFileSync(path.join(dir, f)).toString('latin1'))
    .filter((bytes) => bytes.includes('THE CORNER CAFE') && !bytes.includes('DASH-')).length;
}

// What people need to read the page, in the colour scheme it shows now:
// text at a contrast of at least 4.5:1 on what is behind it, a name on every
// button, alt text on every picture.
function readabilityProblems(page) {
  return page.evaluate(() => {
    const rgb = (text) => (text.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => {
      const f = (c) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    // The nearest box behind the text that paints a solid colour.
    const background = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const parts = (getComputedStyle(e).backgroundColor.match(/[\d.]+/g) || []).map(Number);
        if (parts.length === 3 || (parts.length === 4 && parts[3] > 0.9)) return parts.slice(0, 3);
      }
      return rgb(getComputedStyle(document.documentElement).backgroundColor);
    };
    const bad = [];
    const texts = '.state-text, .badge, .job-meta, .job-reason, .address, .summary, .flags, .card-error, .action, '
      + 'dt, dd, .name, .job-id, .no-jobs, .jobs-title, #link-text, h1';
    for (const el of document.querySelectorAll(texts)) {
      if (!el.getClientRects().length || !el.textContent.trim()) continue;
      const a = lum(rgb(getComputedStyle(el).color));
      const b = lum(background(el));
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) bad.push(`${el.className || el.tagName} "${el.textContent.trim()}" ${ratio.toFixed(2)}:1`);
    }
    for (const el of document.querySelectorAll('button')) {
      if (!el.getClientRects().length) continue;
      if (!(el.getAttribute('aria-label') || el.textContent.trim())) bad.push(`a button without a name: ${el.outerHTML}`);
    }
    for (const img of document.querySelectorAll('img')) {
      if (img.getClientRects().length && !img.alt) bad.push(`a picture without alt text: ${img.outerHTML}`);
    }
    return bad;
  });
}

const card = (name) => `.card[data-printer="${name}"]`;
const row = (name, id) => `${card(name)} li.job[data-job-id="${id}"]`;

async function main() {
  const nonce = `${process.pid}-${Date.now() % 100000}`;
  const frontState = path.join(work, 'front.state');
  setState(frontState, 'fine');
  const frontJobs = path.join(work, 'jobs-front');
  const kitchenJobs = path.join(work, 'jobs-kitchen');
  const front = await startSim('front', ['--state-file', frontState, '--jobs', frontJobs]);
  const kitchen = await startSim('kitchen', ['--status', 'paper-near-end', '--jobs', kitchenJobs]);
  // A printer that takes print data but never answers a status request: the
  // agent cannot know it is there, and says so.
  const bar = await startSim('bar', ['--no-status', '--realtime-mode', 'silent', '--jobs', path.join(work, 'jobs-bar')]);
  const till = await serveTillPage();
  agentArgs = ['--printer', `front=${front.address}`, '--printer', `kitchen=${kitchen.address}`,
    '--printer', `bar=${bar.address}`, '--station', 'counter=front,kitchen', '--allow-origin', till.origin];
  let agent = await startAgentOnce('127.0.0.1:0');
  await until('the agent to be healthy', async () => (await api(agent.base, 'GET', '/v1/health')).body?.ok === true);

  const profile = path.join(work, 'chromium-profile');
  const browserArgs = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
    '--no-default-browser-check', '--disable-default-apps', '--disable-extensions', '--disable-breakpad',
    '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--no-proxy-server',
    '--disable-dev-shm-usage', '--hide-scrollbars', '--mute-audio', '--password-store=basic',
    '--disable-features=Translate,OptimizationHints,MediaRouter', 'about:blank',
  ];
  if (process.getuid?.() === 0) browserArgs.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: findChromium(),
    ignoreDefaultArgs: true,
    args: browserArgs,
    pipe: true,
    timeout: WAIT_MS,
    protocolTimeout: 60000,
  });
  children.push({ name: 'chromium', close: () => browser.close() });

  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await page.setViewport({ width: 1280, height: 960 });
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  let loads = 0;
  page.on('load', () => {
    loads += 1;
  });
  try {
    await runChecks(page, { browser, till, agent, front, frontState, frontJobs, kitchenJobs, nonce, pageErrors,
      loads: () => loads,
      // Stopped, the page must notice; started again on the same port, it
      // must find it by itself.
      restart: async () => {
        await stop(agent);
        await page.waitForFunction(() => document.getElementById('link').dataset.link !== 'live');
        // What the cards say may be stale now, and they look it.
        await page.waitForFunction(() => Number(getComputedStyle(document.getElementById('printers')).opacity) < 1);
        agent = await restartAgentOn(agent.port);
        return agent;
      } });
  } catch (err) {
    const failed = path.join(args.out, 'dashboard-failure.png');
    await page.screenshot({ path: failed, fullPage: true }).catch(() => {});
    console.error(`screenshot at the failure: ${failed}`);
    throw err;
  }
}

async function runChecks(page, t) {
  const { agent, front } = t;
  const base = agent.base;

  // ---- the page loads and shows the printers -------------------------------
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.evaluate(() => {
    window.orvanTestMark = 'the same document';
  });
  assert.match(await page.title(), /Printers/);
  ok('the page loads from the agent');

  const listed = (await api(base, 'GET', '/v1/printers')).body.printers;
  for (const name of ['front', 'kitchen', 'bar']) {
    const p = listed.find((x) => x.name === name);
    assert.ok(p, `the agent lists ${name}`);
    await page.waitForSelector(`${card(name)} .name`);
    const shown = await page.$eval(card(name), (el) => ({
      name: el.querySelector('.name').textContent,
      address: el.querySelector('.address').textContent,
    }));
    assert.deepEqual(shown, { name, address: p.address }, `the card of ${name}`);
  }
  assert.ok(listed.find((x) => x.name === 'front').address.startsWith(`${front.address}:`));
  ok('each printer has a card with its name and address');

  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'ready', {}, card('front'));
  assert.equal(await page.$eval(`${card('front')} .state-text`, (el) => el.textContent), 'Ready');
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'offline', {}, card('bar'));
  assert.match(await page.$eval(`${card('bar')} .state-text`, (el) => el.textContent), /^Offline/);
  await page.waitForFunction((sel) => {
    const flags = document.querySelector(`${sel} .flags`);
    return flags && !flags.hidden && /paper near end/i.test(flags.textContent);
  }, {}, card('kitchen'));
  assert.equal(await page.$eval(card('kitchen'), (el) => el.dataset.state), 'ready',
    'paper near end holds nothing');
  ok('states in words: front ready, bar offline, kitchen ready with its paper near end');
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'port 4000 (auto)', {},
    `${card('front')} .status-source`);
  assert.equal(await page.$eval(`${card('bar')} .status-source`, (el) => el.textContent), 'auto: no answer yet');
  ok('each card says where its status comes from: the front port 4000, found by auto; the bar nothing yet');

  await page.waitForFunction(() => document.getElementById('link').dataset.link === 'live');
  ok('the event stream is open');

  // ---- stations: each with its printers in their order --------------------
  const station = '#stations .station[data-station="counter"]';
  await page.waitForSelector(station);
  assert.deepEqual(await page.$$eval(`${station} .station-printer`, (els) => els.map((e) => e.textContent.split(' · ')[0])),
    ['front', 'kitchen']);
  ok('the station counter is shown with its printers in order, the front first');

  // ---- paper out: the queue's head is held, and the page says why -----
  // Jobs print in order: the first waits for the paper, the others behind it.
  setState(t.frontState, 'paper-end');
  // Before any job: the card changes on the printer's own events.
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'held', {}, card('front'));
  assert.match(await page.$eval(`${card('front')} .state-text`, (el) => el.textContent), /^Held: paper out$/);
  // The station shows its first printer held too.
  await page.waitForFunction((sel) => document.querySelector(`${sel} .station-printer`)?.dataset.state === 'held', {},
    station);
  const markers = { a: `DASH-A-${t.nonce}`, b: `DASH-B-${t.nonce}`, c: `DASH-C-${t.nonce}` };
  const jobA = await postJob(base, 'front', markers.a, [['Flat white', '3.40'], ['Croissant', '2.10']]);
  const jobB = await postJob(base, 'front', markers.b, [['Espresso', '2.20']]);
  const jobC = await postJob(base, 'front', markers.c, [['Tea', '1.90'], ['Scone', '2.60']]);
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'held', {}, row('front', jobA.id));
  assert.match(await page.$eval(`${row('front', jobA.id)} .job-reason`, (el) => el.textContent), /paper out/);
  assert.equal((await api(base, 'GET', `/v1/jobs/${jobA.id}`)).body.state, 'held', 'the agent holds job A too');
  for (const job of [jobB, jobC]) {
    await page.waitForSelector(`${row('front', job.id)} button.cancel`);
  }
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'held', {}, card('front'));
  assert.match(await page.$eval(`${card('front')} .state-text`, (el) => el.textContent), /^Held: paper out$/);
  await page.waitForFunction((sel) => Number(document.querySelector(sel)?.dataset.count) === 3,
    {}, `${card('front')} .queued`);
  assert.deepEqual(printedMarkers(t.frontJobs, Object.values(markers)), [], 'nothing printed while the paper is out');
  ok('paper out: the card turns to "Held: paper out" by itself; a job posted then shows as held, three waiting');

  // ---- cancel from the page ---------------------------------------------
  await page.click(`${row('front', jobA.id)} button.cancel`);
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'canceled', {}, row('front', jobA.id));
  assert.equal((await api(base, 'GET', `/v1/jobs/${jobA.id}`)).body.state, 'canceled');
  await page.waitForSelector(`${row('front', jobA.id)} button.retry`);
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel),
    `${row('front', jobA.id)} button.retry`), 'the focus passes from Cancel to Retry');
  // The next job moves up and waits for the paper in its turn.
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'held', {}, row('front', jobB.id));
  ok('Cancel on the held job cancels it at the agent and offers Retry; the next job is held in its place');

  // A button pressed after someone else canceled the job: the agent's refusal
  // is shown in its own words. The press comes before the page can hear of
  // the first cancel, by holding on to the button.
  const refusal = await page.evaluate(async (id) => {
    const button = document.querySelector(`li.job[data-job-id="${id}"] button.cancel`);
    const first = await fetch(`v1/jobs/${id}`, { method: 'DELETE' });
    if (first.status !== 200) return `the first cancel answered ${first.status}`;
    button.click();
    return null;
  }, jobC.id);
  assert.equal(refusal, null);
  const second = await api(base, 'DELETE', `/v1/jobs/${jobC.id}`);
  assert.equal(second.status, 409);
  assert.equal(typeof second.body.error, 'string');
  await page.waitForFunction((sel, words) => {
    const el = document.querySelector(`${sel} .card-error`);
    return el && !el.hidden && el.textContent.includes(words);
  }, {}, card('front'), second.body.error);
  ok(`a refused cancel shows the agent's error: "${second.body.error}"`);

  // ---- paper back: the held job prints, the page follows ----------------
  setState(t.frontState, 'fine');
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'printed', {}, row('front', jobB.id));
  await until('job B on paper', () => printedMarkers(t.frontJobs, [markers.b]).length === 1);
  assert.deepEqual(printedMarkers(t.frontJobs, Object.values(markers)), [markers.b], 'only job B printed');
  const printedB = (await api(base, 'GET', `/v1/jobs/${jobB.id}`)).body;
  assert.equal(printedB.state, 'printed');
  const shownAttempts = await page.$eval(`${row('front', jobB.id)} .job-attempts`, (el) => Number(el.dataset.count));
  assert.equal(shownAttempts, printedB.attempts, 'the attempts shown are the agent\'s');
  const shownVia = await page.$eval(`${row('front', jobB.id)} .job-via`, (el) => [el.dataset.via, el.textContent]);
  assert.deepEqual(shownVia, [printedB.via, ' · via HTTP'], 'the page says where the job came from');
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'ready', {}, card('front'));
  await page.waitForFunction((sel) => Number(document.querySelector(sel)?.dataset.count) === 0,
    {}, `${card('front')} .queued`);
  assert.equal(await page.$eval(`${row('front', jobB.id)} .job-actions`, (el) => el.children.length), 0,
    'a printed job has no button');
  ok('with the paper back, job B shows as printed (and is on paper), the printer ready, its queue empty');

  // ---- retry from the page ----------------------------------------------
  await page.click(`${row('front', jobA.id)} button.retry`);
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'printed', {}, row('front', jobA.id));
  await until('job A on paper', () => printedMarkers(t.frontJobs, [markers.a]).length === 1);
  assert.deepEqual(printedMarkers(t.frontJobs, Object.values(markers)), [markers.a, markers.b], 'C stays canceled');
  ok('Retry on a canceled job prints it');

  // ---- previews -----------------------------------------------------------
  const png = await fetch(`${base}/v1/jobs/${jobA.id}/preview.png`);
  assert.equal(png.status, 200);
  assert.match(png.headers.get('content-type') || '', /^image\/png/);
  await png.arrayBuffer();
  await page.waitForFunction((sel) => {
    const img = document.querySelector(`${sel} .thumb img`);
    return img && img.complete && img.naturalWidth > 0;
  }, {}, row('front', jobA.id));
  const thumb = await page.$eval(`${row('front', jobA.id)} .thumb img`, (img) => ({
    natural: img.naturalWidth, shown: img.getBoundingClientRect().width, alt: img.alt,
  }));
  assert.equal(thumb.natural, 576, 'the preview is the receipt at 576 dots');
  assert.ok(thumb.shown < 100, `the thumbnail is small (${thumb.shown} px)`);
  assert.match(thumb.alt, new RegExp(`job ${jobA.id}`));
  await page.click(`${row('front', jobA.id)} .thumb`);
  await page.waitForFunction(() => {
    const dialog = document.getElementById('preview');
    const img = document.getElementById('preview-img');
    return dialog.open && img.complete && img.naturalWidth === 576;
  });
  const large = await page.$eval('#preview-img', (img) => img.getBoundingClientRect().width);
  assert.ok(large > 4 * thumb.shown, `the opened preview is large (${large} px)`);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('preview').open);
  ok('each job has a small preview of its receipt that opens large');

  // ---- the agent restarts: the page comes back by itself ---------------
  const restarted = await t.restart();
  await page.waitForFunction(() => document.getElementById('link').dataset.link === 'live');
  await page.waitForFunction(() => Number(getComputedStyle(document.getElementById('printers')).opacity) === 1);
  const jobD = await postJob(restarted.base, 'kitchen', `DASH-D-${t.nonce}`, [['Soup of the day', '5.50']]);
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'printed', {}, row('kitchen', jobD.id));
  await until('job D on paper', () => printedMarkers(t.kitchenJobs, [`DASH-D-${t.nonce}`]).length === 1);
  assert.ok(await page.$(row('front', jobA.id)), 'the jobs from before the restart are still shown');
  ok('while the agent is away the cards fade; after it restarts, the page reconnects and shows a new job printed');

  // ---- the README's page prints from another origin -------------------
  t.till.agentBase = restarted.base;
  const tillPage = await t.browser.newPage();
  tillPage.setDefaultTimeout(WAIT_MS);
  await tillPage.goto(`${t.till.origin}/till.html`, { waitUntil: 'load' });
  const press = async () => {
    await tillPage.evaluate(() => {
      document.getElementById('result').textContent = '';
    });
    await tillPage.click('#print');
    await tillPage.waitForFunction(() => document.getElementById('result').textContent !== '');
    return tillPage.$eval('#result', (el) => el.textContent);
  };
  const said = await press();
  const posted = /^job (\d+): (queued|sending|printed)$/.exec(said);
  assert.ok(posted, `the till page says which job it made: "${said}"`);
  const tillJob = Number(posted[1]);
  // The dashboard is a tab behind the till's now, where animation frames
  // do not come: its wait looks on a timer instead.
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'printed', { polling: 100 },
    row('front', tillJob));
  await until('the till\'s receipt on paper', () => tillReceipts(t.frontJobs) === 1);
  const again = await press();
  assert.match(again, new RegExp(`^job ${tillJob}: `), 'a second press answers with the first job');
  const tillJobs = (await api(restarted.base, 'GET', '/v1/jobs?printer=front&limit=1000')).body.jobs
    .filter((j) => j.idempotency_key !== null);
  assert.equal(tillJobs.length, 1, 'the till\'s two presses made one job');
  assert.equal(tillReceipts(t.frontJobs), 1, 'and one receipt');
  await tillPage.close();
  ok('the README\'s till page, from an allowed origin, prints once for two presses, and the dashboard shows it');

  // ---- a broker link that fails; a till from an origin not allowed -------
  // An agent whose broker refuses it, and which does not allow the till's
  // origin: its page warns with the cause, and the till says it was refused.
  const closed = await new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
  // Its store holds a job for a printer (at an address where nothing
  // listens) that its configuration then loses.
  const before = await startAgentOnce('127.0.0.1:0', ['--printer', 'gone=127.8.0.1'], 'linked');
  const orphan = await postJob(before.base, 'gone', `DASH-G-${t.nonce}`, [['Lost order', '1.00']]);
  await stop(before);
  const linked = await startAgentOnce('127.0.0.1:0', ['--mqtt', `mqtt://127.0.0.1:${closed}`, '--shop', 'shop-0042'],
    'linked');
  const linkedPage = await t.browser.newPage();
  linkedPage.setDefaultTimeout(WAIT_MS);
  await linkedPage.goto(`${linked.base}/`, { waitUntil: 'load' });
  await linkedPage.waitForFunction(() => {
    const el = document.getElementById('broker');
    return el && !el.hidden && /Not connected to the broker.*TCP: Connection refused/.test(el.textContent);
  });
  const orphanRow = `#unconfigured [data-printer="gone"] li[data-job-id="${orphan.id}"]`;
  await linkedPage.waitForFunction((sel) => {
    const section = document.getElementById('unconfigured');
    return !section.hidden && /Printers no longer configured/.test(section.textContent) && document.querySelector(sel);
  }, {}, orphanRow);
  await linkedPage.click(`${orphanRow} button.cancel`);
  await linkedPage.waitForFunction(() => document.getElementById('unconfigured').hidden);
  assert.equal((await api(linked.base, 'GET', `/v1/jobs/${orphan.id}`)).body.state, 'canceled');
  await linkedPage.close();
  t.till.agentBase = linked.base;
  const refusedTill = await t.browser.newPage();
  refusedTill.setDefaultTimeout(WAIT_MS);
  await refusedTill.goto(`${t.till.origin}/till.html`, { waitUntil: 'load' });
  await refusedTill.click('#print');
  await refusedTill.waitForFunction(() => document.getElementById('result').textContent !== '');
  const tillRefusal = await refusedTill.$eval('#result', (el) => el.textContent);
  assert.match(tillRefusal, new RegExp(`refused this page.*--allow-origin ${t.till.origin}`), tillRefusal);
  await refusedTill.close();
  t.till.agentBase = restarted.base;
  await stop(linked);
  ok('a broker link that fails is a warning on the page, with its cause; the jobs of a printer no longer configured are listed and canceled there; a till from an origin not allowed says so');

  // ---- a token in the address --------------------------------------------
  // The way into an agent started with --token-file. This agent asks for no
  // token and lets one through, so what is checked is the page's side: it
  // takes the token out of the address, sends it on every call, and so reads
  // the event stream and the pictures through fetch.
  const secret = `s3cret-${t.nonce}`;
  const guarded = await t.browser.newPage();
  guarded.setDefaultTimeout(WAIT_MS);
  const calls = [];
  guarded.on('request', (r) => calls.push({ url: r.url(), auth: r.headers().authorization || '' }));
  await guarded.goto(`${restarted.base}/#token=${encodeURIComponent(secret)}`, { waitUntil: 'load' });
  await guarded.waitForFunction(() => location.hash === '' && document.getElementById('link').dataset.link === 'live');
  // Pictures come as their rows scroll into sight; this one is below the fold.
  await guarded.waitForSelector(row('kitchen', jobD.id));
  await guarded.$eval(row('kitchen', jobD.id), (el) => el.scrollIntoView());
  await guarded.waitForFunction((sel) => {
    const img = document.querySelector(`${sel} .thumb img`);
    return img && img.src.startsWith('data:image/png') && img.complete && img.naturalWidth === 576;
  }, {}, row('kitchen', jobD.id));
  const jobF = await postJob(restarted.base, 'kitchen', `DASH-F-${t.nonce}`, [['Bread basket', '2.00']]);
  await guarded.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'printed', {}, row('kitchen', jobF.id));
  const apiCalls = calls.filter((c) => new URL(c.url).pathname.startsWith('/v1/'));
  assert.ok(apiCalls.some((c) => new URL(c.url).pathname === '/v1/events'), 'the page opened the event stream');
  assert.deepEqual(apiCalls.filter((c) => c.auth !== `Bearer ${secret}`).map((c) => c.url), [],
    'every call carries the token');
  await guarded.close();
  ok('with #token= in the address, the page drops it from there and sends it on every call, events and pictures too');

  assert.equal(t.loads(), 1, 'the page was never reloaded');
  assert.equal(await page.evaluate(() => window.orvanTestMark), 'the same document');
  assert.deepEqual(t.pageErrors, [], 'no script errors');
  ok('all of it without a reload, and without a script error');

  // ---- screenshots: a desktop, then a phone -------------------------------
  // The scene shows every state a card can be in: the front out of paper again
  // with a job held, printed and canceled jobs, a roll running low, a printer
  // that does not answer.
  setState(t.frontState, 'paper-end');
  const jobE = await postJob(restarted.base, 'front', `DASH-E-${t.nonce}`, [['Hot chocolate', '3.10'], ['Brownie', '2.80']]);
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'held', {}, row('front', jobE.id));
  await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === 'held', {}, card('front'));
  const allPictures = () => [...document.querySelectorAll('.thumb img')]
    .every((img) => (img.complete && img.naturalWidth > 0) || img.closest('.thumb').classList.contains('missing'));
  await page.waitForFunction(allPictures);
  // The queue counts come with the printers' events and the refresh that
  // follows jobs' events: the picture waits for them to agree with the jobs.
  await page.waitForFunction((f, k) => Number(document.querySelector(f)?.dataset.count) === 1 &&
    Number(document.querySelector(k)?.dataset.count) === 0, {}, `${card('front')} .queued`, `${card('kitchen')} .queued`);
  // The pointer off every card, so no hover colour gets into the picture.
  await page.mouse.move(2, 940);
  const desktop = path.join(args.out, 'dashboard.png');
  await page.screenshot({ path: desktop, fullPage: true });
  assert.deepEqual(await readabilityProblems(page), [], 'in the light scheme');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.waitForFunction(() => matchMedia('(prefers-color-scheme: dark)').matches);
  assert.deepEqual(await readabilityProblems(page), [], 'in the dark scheme');
  const dark = path.join(args.out, 'dashboard-dark.png');
  await page.screenshot({ path: dark, fullPage: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  ok('in the light and the dark scheme, text has a contrast of at least 4.5:1; buttons have names, pictures alt text');

  // A phone's width without its touch emulation, which would reload the page.
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2 });
  await page.waitForFunction(() => window.innerWidth === 390);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `nothing sticks out sideways on a phone (${overflow} px)`);
  // The whole page goes into one picture, so the thumbnails below the fold
  // are fetched now rather than when someone scrolls to them.
  await page.evaluate(() => {
    for (const img of document.querySelectorAll('.thumb img')) img.loading = 'eager';
  });
  await page.waitForFunction(allPictures);
  const phone = path.join(args.out, 'dashboard-phone.png');
  await page.screenshot({ path: phone, fullPage: true });
  assert.equal(t.loads(), 1, 'the page was never reloaded');
  ok('on a phone nothing sticks out sideways');
  console.log(`screenshots: ${desktop} ${dark} ${phone}`);
}

let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error(`not ok - ${err.stack || err.message}`);
  for (const c of children) if (c.log) console.error(`--- ${c.name} (${c.log}):\n${tail(c.log)}`);
} finally {
  for (const c of children.slice().reverse()) {
    if (c.close) await Promise.race([c.close().catch(() => {}), sleep(10000)]);
    else await stop(c);
  }
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failed ? `${passed} passed, 1 failed` : `${passed} passed, 0 failed`);
process.exitCode = failed ? 1 : 0;
