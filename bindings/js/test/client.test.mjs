// The JavaScript client in Node against real agents and simulated printers
// on loopback: every call, each error, a lost answer printed once, and a
// wait through a paper out.
//
//   ORVAN_AGENT=... ORVAN_SIM=... node --test client.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  AgentClient, AgentUnreachable, createClient, Held, PermissionNeeded, Refused, Timeout,
} from '../agent-client.js';
import { copies, Harness, receipt, until } from './harness.mjs';

const TOKEN = 'till-token-0123456789abcdef';
const h = new Harness('node');
let front;
let back;
let open; // an agent without a token: front, and "dead" (a printer nobody answers for)
let guarded; // an agent with a token: back

// An address that refuses every connection for as long as the test runs
// (the busy printer's print port, below): no other program can take it.
let refusing;

// Serves on a free loopback port until the end, when its connections are cut.
async function listen(server) {
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  h.onClose(() => new Promise((r) => { server.close(r); for (const s of sockets) s.destroy(); }));
  return `http://127.0.0.1:${server.address().port}`;
}

before(async () => {
  front = await h.sim('front');
  back = await h.sim('back');
  // A printer that serves one connection at a time, and whose one is
  // taken: it refuses the agent's, and the agent's job stays queued.
  const busy = await h.sim('busy', ['--sessions', '1']);
  const taken = net.connect(9100, busy.address);
  await new Promise((resolve, reject) => { taken.once('connect', resolve); taken.once('error', reject); });
  taken.on('error', () => {});
  h.onClose(() => taken.destroy());
  refusing = `http://${busy.address}:9100`;
  await until('the busy printer to refuse', () => new Promise((resolve) => {
    const probe = net.connect(9100, busy.address);
    probe.on('error', () => resolve(true));
    probe.on('connect', () => { probe.destroy(); resolve(false); });
  }));
  open = await h.agent('open', ['--printer', `front=${front.address}`,
    '--printer', `dead=${busy.address}`, '--status-of', 'dead=none', '--backoff-max-ms', '500']);
  guarded = await h.agent('guarded', ['--printer', `back=${back.address}`, '--token-file', h.tokenFile(TOKEN)]);
});

after(() => h.close());

describe('calls', () => {
  test('printers, print a receipt, waitFor, job and preview', async () => {
    const client = new AgentClient({ url: open.base });
    const printers = await client.printers();
    assert.deepEqual(printers.map((p) => p.name).sort(), ['dead', 'front']);
    const job = await client.print('front', receipt('CALLS-1'));
    assert.equal(job.printer, 'front');
    assert.match(job.idempotency_key, /\S{16,}/, 'a key was made');
    const printed = await client.waitFor(job, 'printed', { timeout: 15000 });
    assert.equal(printed.state, 'printed');
    assert.equal((await client.job(job.id)).state, 'printed');
    assert.equal(copies(front, 'CALLS-1'), 1);
    const png = await client.preview(job.id);
    assert.ok(Buffer.isBuffer(png), 'a Buffer in Node');
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  });

  test('bytes of every kind are sent as they are', async () => {
    const client = createClient({ url: open.base });
    const raw = [0x1b, 0x40, ...Buffer.from('BYTES-'), 0x00, 0xff, 0x0a];
    const cases = [
      ['Uint8Array', Uint8Array.from([...raw, 0x31])],
      ['ArrayBuffer', Uint8Array.from([...raw, 0x32]).buffer],
      ['Buffer', Buffer.from([...raw, 0x33])],
      ['Blob', new Blob([Uint8Array.from([...raw, 0x34])])],
    ];
    for (const [, bytes] of cases) await client.waitFor(await client.print('front', bytes), 'printed');
    await client.waitFor(await client.print('front', '\x1b@BYTES-text\n'), 'printed');
    const got = front.printed().map((b) => b.toString('latin1')).filter((t) => t.includes('BYTES-'));
    for (const [name, bytes] of cases) {
      const want = Buffer.from(bytes instanceof Blob ? await bytes.arrayBuffer() : bytes).toString('latin1');
      assert.ok(got.includes(want), `${name}: sent exactly`);
    }
    assert.ok(got.includes('\x1b@BYTES-text\n'), 'a string: its bytes');
  });

  test('a given key prints once however often it is posted', async () => {
    const client = new AgentClient({ url: open.base });
    const first = await client.print('front', receipt('KEY-1'), { key: 'order-key-1' });
    const again = await client.print('front', receipt('KEY-1'), { key: 'order-key-1' });
    assert.equal(again.id, first.id);
    await client.waitFor(first, 'printed');
    assert.equal(copies(front, 'KEY-1'), 1);
  });

  test('cancel a held job, retry it, and it prints once the paper is back', async () => {
    const client = new AgentClient({ url: open.base });
    front.set('paper-end');
    try {
      await until('the printer to be held', async () => (await client.printers())
        .find((p) => p.name === 'front').state === 'held');
      const job = await client.print('front', receipt('CANCEL-1'));
      const canceled = await client.cancel(job.id);
      assert.equal(canceled.state, 'canceled');
      const retried = await client.retry(job);
      assert.ok(['queued', 'held'].includes(retried.state), retried.state);
    } finally {
      front.set('fine');
    }
    await until('the retried job to print', () => copies(front, 'CANCEL-1') === 1);
  });

  test('several clients at once, each with its own agent and token', async () => {
    const a = new AgentClient({ url: open.base });
    const b = new AgentClient({ url: guarded.base, token: TOKEN });
    const jobs = await Promise.all([0, 1, 2, 3].flatMap((i) => [
      a.print('front', receipt(`MANY-A${i}`)).then((j) => a.waitFor(j)),
      b.print('back', receipt(`MANY-B${i}`)).then((j) => b.waitFor(j)),
    ]));
    assert.equal(jobs.filter((j) => j.state === 'printed').length, 8);
    for (let i = 0; i < 4; i += 1) {
      assert.equal(copies(front, `MANY-A${i}`), 1);
      assert.equal(copies(back, `MANY-B${i}`), 1);
      assert.equal(copies(front, `MANY-B${i}`) + copies(back, `MANY-A${i}`), 0);
    }
  });

  test('permission() is not needed outside a browser', async () => {
    assert.equal(await new AgentClient({ url: guarded.base }).permission(), 'not-needed');
  });
});

describe('waiting', () => {
  // With a token, EventSource cannot be used: the stream is read with
  // fetch, and without it the wait polls. Both must end the same way.
  for (const events of [true, false]) {
    test(`through a paper out, ${events ? 'on the event stream' : 'polling'}`, async () => {
      const seen = [];
      const recording = (url, init) => {
        seen.push({ url: String(url), auth: init?.headers?.Authorization });
        return fetch(url, init);
      };
      const client = new AgentClient({ url: guarded.base, token: TOKEN, fetch: recording });
      const marker = `PAPER-${events}`;
      back.set('paper-end');
      let job;
      try {
        job = await client.print('back', receipt(marker));
        const waiting = client.waitFor(job, 'printed', { timeout: 20000, events });
        await until('the job to be held', async () => (await client.job(job.id)).state === 'held');
        await new Promise((r) => setTimeout(r, 500));
        assert.equal(copies(back, marker), 0, 'nothing printed while the paper is out');
        back.set('fine');
        const printed = await waiting;
        assert.equal(printed.state, 'printed');
      } finally {
        back.set('fine');
      }
      assert.equal(copies(back, marker), 1);
      const streams = seen.filter((s) => s.url.endsWith('/v1/events'));
      assert.equal(streams.length > 0, events, `the event stream ${events ? 'was' : 'was not'} read`);
      assert.ok(seen.every((s) => s.auth === `Bearer ${TOKEN}`), 'every request carried the token');
      client.close();
    });
  }

  test('a wait that runs out while the paper is out is Held, with the reason', async () => {
    const client = new AgentClient({ url: guarded.base, token: TOKEN });
    back.set('paper-end');
    try {
      const job = await client.print('back', receipt('HELD-1'));
      for (const state of ['printed', 'queued']) {
        const err = await client.waitFor(job, state, { timeout: 1500 }).then(() => null, (e) => e);
        assert.ok(err instanceof Held, `${state}: ${err}`);
        assert.equal(err.reason, 'paper-end');
        assert.equal(err.job.id, job.id);
      }
      await client.cancel(job.id);
    } finally {
      back.set('fine');
    }
    client.close();
  });

  test('a wait that runs out otherwise is Timeout; one whose job ends otherwise is Refused', async () => {
    const client = new AgentClient({ url: open.base });
    const job = await client.print('dead', receipt('DEAD-1'));
    // "queued" is reached at once: the job is stored and not held.
    assert.equal((await client.waitFor(job, 'queued', { timeout: 3000 })).id, job.id);
    const err = await client.waitFor(job, 'printed', { timeout: 1500 }).then(() => null, (e) => e);
    assert.ok(err instanceof Timeout, String(err));
    assert.ok(!(err instanceof Held));
    // Between its tries to connect, or in one.
    assert.match(err.message, /\(it is (queued|sending)/);
    const waiting = client.waitFor(job, 'printed', { timeout: 10000 }).then(() => null, (e) => e);
    // Between its tries to connect the job is queued, and may be canceled.
    await until('the job to be canceled', () => client.cancel(job.id).then(() => true));
    const ended = await waiting;
    assert.ok(ended instanceof Refused, String(ended));
    assert.match(ended.reason, /canceled/);
    client.close();
  });
});

describe('errors', () => {
  test('refusals carry the status and the agent\'s text', async () => {
    const client = new AgentClient({ url: open.base });
    const printed = await client.waitFor(await client.print('front', receipt('REFUSED-1')), 'printed');
    const cases = [
      ['an unknown printer', () => client.print('nosuch', receipt('X')), 404, /no printer nosuch/],
      ['a receipt the composer refuses', () => client.print('front', { elements: [{ barcode: '12', type: 'ean13' }] }),
        400, /./],
      ['cancel a printed job', () => client.cancel(printed.id), 409, new RegExp(`job ${printed.id} is printed`)],
      ['retry a printed job', () => client.retry(printed.id), 409, /is printed/],
      ['an unknown job', () => client.job(987654), 404, /no job 987654/],
      ['the preview of an unknown job', () => client.preview(987654), 404, /no job/],
      ['no token', () => new AgentClient({ url: guarded.base }).printers(), 401, /./],
      ['a wrong token', () => new AgentClient({ url: guarded.base, token: 'x'.repeat(30) }).job(1), 401, /./],
    ];
    for (const [what, call, status, reason] of cases) {
      const err = await call().then(() => null, (e) => e);
      assert.ok(err instanceof Refused, `${what}: ${err}`);
      assert.equal(err.status, status, what);
      assert.match(err.reason, reason, what);
    }
  });

  test('no agent: AgentUnreachable within the timeout, after retries with backoff', async () => {
    // A server that takes each connection and drops it unanswered.
    let connections = 0;
    const dropper = net.createServer((s) => { connections += 1; s.destroy(); });
    const cases = [
      ['nothing listens', refusing],
      ['every answer is lost', await listen(dropper)],
    ];
    for (const [what, url] of cases) {
      const client = new AgentClient({ url, timeout: 2000 });
      const started = Date.now();
      const err = await client.print('front', receipt('GONE')).then(() => null, (e) => e);
      const took = Date.now() - started;
      assert.ok(err instanceof AgentUnreachable, `${what}: ${err}`);
      assert.ok(!(err instanceof PermissionNeeded));
      assert.ok(took >= 1500 && took < 4000, `${what}: gave up after ${took} ms`);
      const other = await client.printers().then(() => null, (e) => e);
      assert.ok(other instanceof AgentUnreachable, `${what}: printers(): ${other}`);
    }
    // 250 ms doubling, within 2 s: some four tries, not a busy loop.
    assert.ok(connections >= 3 && connections <= 8, `${connections} tries`);
  });

  test('an agent that never answers: AgentUnreachable at the timeout, not at the request limit', async () => {
    const silent = net.createServer(() => {});
    const url = await listen(silent);
    const client = new AgentClient({ url, timeout: 1500 });
    const started = Date.now();
    const err = await client.print('front', receipt('SILENT')).then(() => null, (e) => e);
    assert.ok(err instanceof AgentUnreachable, String(err));
    assert.ok(Date.now() - started < 3500, `gave up after ${Date.now() - started} ms`);
    assert.equal(new AgentClient().timeout, 30000, 'the default');
  });

  test('an aborted print ends with the signal\'s reason', async () => {
    const client = new AgentClient({ url: refusing });
    const controller = new AbortController();
    setTimeout(() => controller.abort(new Error('the till closed')), 300);
    const err = await client.print('front', receipt('ABORT'), { signal: controller.signal }).then(() => null, (e) => e);
    assert.equal(err?.message, 'the till closed');
  });
});

test('an answer lost on the way back: the retry carries the same key and the receipt prints once', async () => {
  // Between the client and the agent: the first answer to a post is
  // thrown away after the agent has committed and sent it.
  const keys = [];
  let dropped = 0;
  const proxy = net.createServer((client) => {
    const upstream = net.connect(open.port, '127.0.0.1');
    let head = '';
    client.on('data', (d) => {
      // The agent takes only its own address as the Host.
      d = Buffer.from(d.toString('latin1').replace(/^host: .*$/im, `Host: 127.0.0.1:${open.port}`), 'latin1');
      head += d.toString('latin1');
      const key = /idempotency-key: (\S+)/i.exec(head);
      if (key && /^POST /.test(head)) keys.push(key[1]);
      upstream.write(d);
    });
    upstream.on('data', (d) => {
      if (/^POST /.test(head) && dropped === 0) {
        dropped += 1;
        client.destroy();
        upstream.destroy();
        return;
      }
      client.write(d);
    });
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  const url = await listen(proxy);
  const client = new AgentClient({ url });
  const job = await client.print('front', receipt('LOST-1'));
  assert.equal(dropped, 1, 'an answer was dropped');
  assert.ok(keys.length >= 2, `${keys.length} posts`);
  assert.equal(new Set(keys).size, 1, 'every post carried the same key');
  await new AgentClient({ url: open.base }).waitFor(job, 'printed');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(copies(front, 'LOST-1'), 1, 'printed once');
});

test('stations: by option, by name, and an agent without them', async () => {
  // An agent that has a station "bar" and no printer of that name.
  const posts = [];
  const stub = http.createServer((req, res) => {
    posts.push({ path: req.url, key: req.headers['idempotency-key'] });
    req.resume();
    const station = /^\/v1\/stations\/bar\/jobs$/.test(req.url);
    res.writeHead(station ? 201 : 404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(station ? { id: 7, printer: 'bar-1', state: 'queued' }
      : { error: req.url.startsWith('/v1/printers/') ? 'no printer bar' : `no station ${req.url}` }));
  });
  const url = await listen(stub);
  const client = new AgentClient({ url });
  const cases = [
    ['by name', 'bar', {}, ['/v1/printers/bar/jobs', '/v1/stations/bar/jobs']],
    ['station: true', 'bar', { station: true }, ['/v1/stations/bar/jobs']],
    ['{station}', { station: 'bar' }, {}, ['/v1/stations/bar/jobs']],
  ];
  for (const [what, target, options, paths] of cases) {
    posts.length = 0;
    const job = await client.print(target, receipt('STATION'), { key: 'k-station', ...options });
    assert.equal(job.id, 7, what);
    assert.deepEqual(posts.map((p) => p.path), paths, what);
    assert.ok(posts.every((p) => p.key === 'k-station'), `${what}: one key`);
  }
  posts.length = 0;
  const err = await client.print({ printer: 'bar' }, receipt('X')).then(() => null, (e) => e);
  assert.equal(err?.status, 404);
  assert.deepEqual(posts.map((p) => p.path), ['/v1/printers/bar/jobs'], '{printer} never tries a station');
  // The real agent has no stations: the printer's refusal is what the till sees.
  const real = await new AgentClient({ url: open.base }).print('nosuch', receipt('X')).then(() => null, (e) => e);
  assert.ok(real instanceof Refused && real.status === 404 && /no printer nosuch/.test(real.reason), String(real));
});

test('the README\'s five lines print, as they stand', async () => {
  const readme = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../README.md'), 'utf8');
  const at = readme.indexOf('### Web tills on today\'s browsers');
  assert.ok(at >= 0, 'the README has its section on web tills');
  const block = /```js\n([\s\S]*?)```/.exec(readme.slice(at))[1];
  const lines = block.trim().split('\n');
  assert.equal(lines.length, 5);
  assert.match(lines[0], /^import \{ createClient \} from '\.\/agent-client\.js';/);
  // The rest runs with the module's createClient, this run's agent and a receipt.
  const body = lines.slice(1).join('\n').replace('http://127.0.0.1:8631', open.base).replace("'order-1042'", "'readme-1042'");
  const said = [];
  const run = new (Object.getPrototypeOf(async () => {}).constructor)('createClient', 'receipt', 'console', body);
  await run(createClient, receipt('README-1'), { log: (line) => said.push(line) });
  assert.match(said.join('\n'), /^job \d+ printed$/);
  assert.equal(copies(front, 'README-1'), 1);
});
