// The example till page (examples/till.html) and its client in the system's
// headless Chromium, against real agents and simulated printers. Every
// connection stays on loopback: the browser is told which of those
// addresses to count as public or as the shop's LAN
// (--ip-address-space-overrides), and which names they have
// (--host-resolver-rules).
//
//   ORVAN_AGENT=... ORVAN_SIM=... node --test browser.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { Browser } from './cdp.mjs';
import { copies, Harness, until } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const TOKEN = 'lan-agent-token-0123456789';
const TILL_NAME = 'till.example.test';
const PUBLIC_NAME = 'hosted-till.example.test';
const AGENT_NAME = 'backoffice.shop.test';
const h = new Harness('browser');
let browser;
let sim;
let loopAgent; // on loopback, no token: the till PC's own agent
let lanAgent; // counted as the shop's LAN, with a token and a host name
const pages = {};

// The example page and the client, as a web server would serve them.
function tillHandler(req, res) {
  const file = { '/examples/till.html': 'examples/till.html', '/bindings/js/agent-client.js': 'bindings/js/agent-client.js' }[
    new URL(req.url, 'http://x').pathname];
  if (!file) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': file.endsWith('.html') ? 'text/html; charset=utf-8' : 'text/javascript' });
  res.end(fs.readFileSync(path.join(ROOT, file)));
}

async function serve(server, host) {
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  h.onClose(() => new Promise((r) => { server.close(r); for (const s of sockets) s.destroy(); }));
  return server.address().port;
}

// A certificate of the test's own for the till's name, and the hash of its
// key, which is all this browser is told to trust.
function certificate() {
  const key = path.join(h.work, 'till.key');
  const cert = path.join(h.work, 'till.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', `/CN=${TILL_NAME}`, '-addext', `subjectAltName=DNS:${TILL_NAME},DNS:${PUBLIC_NAME}`, '-days', '2',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const spki = execFileSync('openssl', ['x509', '-in', cert, '-pubkey', '-noout']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: spki });
  const hash = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), hash };
}

before(async () => {
  sim = await h.sim('front');
  const loopPage = await serve(http.createServer(tillHandler), '127.0.0.1');
  const tls = certificate();
  // A web till hosted on the internet: HTTPS (a browser grants the
  // permission only to a secure page), counted as public.
  const publicPage = await serve(https.createServer({ key: tls.key, cert: tls.cert }, tillHandler), '127.0.0.2');
  const httpsPage = await serve(https.createServer({ key: tls.key, cert: tls.cert }, tillHandler), '127.0.0.3');
  pages.loopback = `http://127.0.0.1:${loopPage}`;
  pages.public = `https://${PUBLIC_NAME}:${publicPage}`;
  pages.https = `https://${TILL_NAME}:${httpsPage}`;
  loopAgent = await h.agent('loop', ['--printer', `front=${sim.address}`,
    '--allow-origin', pages.loopback, '--allow-origin', pages.public]);
  lanAgent = await h.agent('lan', ['--printer', `front=${sim.address}`, '--token-file', h.tokenFile(TOKEN),
    '--host-name', AGENT_NAME, '--allow-origin', pages.https], '127.0.0.5:0');
  browser = await Browser.launch({
    profile: path.join(h.work, 'profile'),
    log: path.join(h.work, 'chromium.log'),
    flags: [
      `--ip-address-space-overrides=127.0.0.2:${publicPage}=public,127.0.0.3:${httpsPage}=public,` +
        `127.0.0.5:${lanAgent.port}=local`,
      `--host-resolver-rules=MAP ${TILL_NAME} 127.0.0.3, MAP ${PUBLIC_NAME} 127.0.0.2, MAP ${AGENT_NAME} 127.0.0.5`,
      `--ignore-certificate-errors-spki-list=${tls.hash}`,
    ],
  });
  h.onClose(() => browser.close());
});

after(() => h.close());

// Opens the till page with these settings, presses Print and returns what
// the page shows: the outcome (printed or the error's name), its text, and
// the permission it reported before.
async function printFrom(origin, query, token) {
  const page = await browser.newPage();
  try {
    await page.goto(`${origin}/examples/till.html?${new URLSearchParams(query)}${token ? `#token=${token}` : ''}`);
    const permission = await until('the page to ask for its permission', () => page.evaluate(
      'document.getElementById("permission").dataset.state'));
    await page.evaluate('document.getElementById("print").click()');
    const outcome = await until('the page to show an outcome', () => page.evaluate(
      '(o => ["printing", "waiting"].includes(o.dataset.outcome ?? "printing") ? null : [o.dataset.outcome, o.textContent])' +
      '(document.getElementById("result"))'), 40000);
    return { permission, outcome: outcome[0], text: outcome[1], console: page.console };
  } finally {
    await page.close();
  }
}

test('a page on loopback prints, with no permission needed', async () => {
  const r = await printFrom(pages.loopback, { agent: loopAgent.base, order: 'LOOP-1' });
  assert.equal(r.outcome, 'printed', `${r.text} ${r.console}`);
  assert.equal(r.permission, 'not-needed');
  assert.equal(copies(sim, 'Order LOOP-1'), 1);

  // The rest of the client in the page: the preview is a Blob there.
  const page = await browser.newPage();
  try {
    await page.goto(`${pages.loopback}/examples/till.html`);
    const seen = await page.evaluate(`(async () => {
      const m = await import('/bindings/js/agent-client.js');
      const c = m.createClient({ url: ${JSON.stringify(loopAgent.base)} });
      const printers = await c.printers();
      const job = await c.waitFor(await c.print('front', new Uint8Array([0x1b, 0x40, 0x48, 0x69, 0x0a])), 'printed');
      const png = await c.preview(job.id);
      const refused = await c.cancel(job.id).catch((e) => [e.name, e.status]);
      return { printers: printers.map((p) => p.name), blob: png instanceof Blob, type: png.type, size: png.size, refused };
    })()`);
    assert.deepEqual(seen.printers, ['front']);
    assert.ok(seen.blob && seen.type === 'image/png' && seen.size > 100, JSON.stringify(seen));
    assert.deepEqual(seen.refused, ['Refused', 409]);
  } finally {
    await page.close();
  }
});

test('a public page: PermissionNeeded until the permission is granted, then it prints once', async () => {
  const before = await printFrom(pages.public, { agent: loopAgent.base, order: 'PUBLIC-1' });
  assert.equal(before.outcome, 'PermissionNeeded', `${before.text} ${before.console}`);
  assert.match(before.text, /loopback-network/);
  assert.match(before.text, /LocalNetworkAccessAllowedForUrls/);
  assert.ok(['denied', 'prompt'].includes(before.permission), before.permission);
  assert.equal(copies(sim, 'Order PUBLIC-1'), 0, 'nothing reached the printer');

  await browser.send('Browser.grantPermissions', { origin: pages.public, permissions: ['loopbackNetwork'] });
  const granted = await printFrom(pages.public, { agent: loopAgent.base, order: 'PUBLIC-1' });
  assert.equal(granted.permission, 'granted');
  assert.equal(granted.outcome, 'printed', `${granted.text} ${granted.console}`);
  assert.equal(copies(sim, 'Order PUBLIC-1'), 1);
});

test('an HTTPS page prints to an HTTP agent on the LAN, by its name, with targetAddressSpace "local"', async () => {
  const lan = { agent: `http://${AGENT_NAME}:${lanAgent.port}` };
  const denied = await printFrom(pages.https, { ...lan, space: 'local', order: 'LAN-0' }, TOKEN);
  assert.equal(denied.outcome, 'PermissionNeeded', `${denied.text} ${denied.console}`);
  assert.match(denied.text, /local-network/);

  await browser.send('Browser.grantPermissions', { origin: pages.https, permissions: ['localNetwork'] });
  // Without the option the request is mixed content, blocked before it
  // leaves the browser: the page cannot tell that from an agent that is
  // not there.
  const mixed = await printFrom(pages.https, { ...lan, order: 'LAN-1' }, TOKEN);
  assert.equal(mixed.outcome, 'AgentUnreachable', `${mixed.text} ${mixed.console}`);
  assert.match(mixed.console.join('\n'), /targetAddressSpace/, 'the client says what is missing');
  assert.equal(copies(sim, 'Order LAN-1'), 0);

  const r = await printFrom(pages.https, { ...lan, space: 'local', order: 'LAN-1' }, TOKEN);
  assert.equal(r.permission, 'granted');
  assert.equal(r.outcome, 'printed', `${r.text} ${r.console}`);
  assert.equal(copies(sim, 'Order LAN-1'), 1);

  // The token is what lets it in.
  const wrong = await printFrom(pages.https, { ...lan, space: 'local', order: 'LAN-2' }, 'x'.repeat(24));
  assert.equal(wrong.outcome, 'Refused', `${wrong.text}`);
  assert.match(wrong.text, /401/);
  assert.equal(copies(sim, 'Order LAN-2'), 0);
});
