// A client for orvan-agent's HTTP API, for web tills and for Node 18 or
// later. One ES module, no dependencies: fetch, AbortController and the
// Permissions API are all it uses, and each is looked up when it is needed,
// so the module loads anywhere.

const DEFAULT_URL = 'http://127.0.0.1:8631';
const FINAL = new Set(['printed', 'failed', 'canceled', 'expired']);
// The states at or past "queued" on the way to paper: a job that is stored
// and not held.
const PAST_QUEUED = new Set(['queued', 'sending', 'printed']);

export class AgentError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// No answer came: the agent is not running, not at this address, or the
// browser did not let the request out (an origin the agent was not told
// with --allow-origin looks the same from the page).
export class AgentUnreachable extends AgentError {}

// The browser holds the request back until the person at the till, or the
// shop's browser policy, allows this page to reach the agent.
export class PermissionNeeded extends AgentError {
  constructor(message, { permission, state } = {}) {
    super(message);
    this.permission = permission;
    this.state = state;
  }
}

// The agent answered no: .status is the HTTP status, .reason its text.
export class Refused extends AgentError {
  constructor(status, reason, job) {
    super(`the agent refused (${status}): ${reason}`);
    this.status = status;
    this.reason = reason;
    if (job) this.job = job;
  }
}

// The wait ran out while the printer held the job: .reason is the printer's
// (paper-end, cover-open, offline...).
export class Held extends AgentError {
  constructor(job) {
    super(`job ${job.id} is held: ${job.reason}`);
    this.reason = job.reason;
    this.job = job;
  }
}

export class Timeout extends AgentError {
  constructor(message, job) {
    super(message);
    if (job) this.job = job;
  }
}

const sleep = (ms, signal) => new Promise((resolve, reject) => {
  if (signal?.aborted) return reject(signal.reason ?? new DOMException('aborted', 'AbortError'));
  const timer = setTimeout(() => { signal?.removeEventListener('abort', onAbort); resolve(); }, ms);
  function onAbort() {
    clearTimeout(timer);
    reject(signal.reason ?? new DOMException('aborted', 'AbortError'));
  }
  signal?.addEventListener('abort', onAbort, { once: true });
});

function isAbort(err) {
  return err?.name === 'AbortError';
}

// A key unique to this print: random where the platform has a source of it
// (crypto.randomUUID exists only on secure pages, getRandomValues on every
// page), the clock and a counter otherwise.
let keyCounter = 0;
export function newKey() {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (typeof c?.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  keyCounter += 1;
  return `${Date.now().toString(36)}-${keyCounter.toString(36)}-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// Host names and address literals that are this machine.
export function isLoopbackHost(host) {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

function isPrivateLiteral(host) {
  const m = /^(\d+)\.(\d+)\.\d+\.\d+$/.exec(host);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

function isBytes(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value) ||
    (typeof Blob !== 'undefined' && value instanceof Blob);
}

// Server-sent events from a fetch body: calls onEvent(type, data) for each
// event, onOpen once the agent's first comment arrives.
async function readEvents(body, onOpen, onEvent) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  let opened = false;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    text += decoder.decode(value, { stream: true }).replace(/\r\n?/g, '\n');
    for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n')) {
      const block = text.slice(0, end);
      text = text.slice(end + 2);
      if (!opened) {
        opened = true;
        onOpen();
      }
      let type = 'message';
      const data = [];
      for (const line of block.split('\n')) {
        if (line.startsWith('event:')) type = line.slice(6).trim();
        else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
      }
      if (data.length) onEvent(type, data.join('\n'));
    }
  }
}

export class AgentClient {
  constructor({ url = DEFAULT_URL, token, targetAddressSpace, timeout = 30000, requestTimeout = 10000,
    fetch: fetchImpl } = {}) {
    this.url = String(url).replace(/\/+$/, '');
    this.token = token || undefined;
    this.targetAddressSpace = targetAddressSpace || undefined;
    this.timeout = timeout;
    this.requestTimeout = requestTimeout;
    this._fetch = fetchImpl;
    this._host = new URL(this.url).hostname;
    // One event stream per client, shared by every wait.
    this._watchers = new Set();
    this._stream = null;
  }

  _headers(extra) {
    const h = { ...extra };
    if (this.token) h.Authorization = `Bearer ${this.token}`;
    return h;
  }

  _init(method, headers, body, signal) {
    const init = { method, headers: this._headers(headers), signal };
    if (body !== undefined) init.body = body;
    // Tells a browser with Local Network Access that this request goes to
    // the local network, so that an HTTPS page may make it over HTTP.
    if (this.targetAddressSpace) init.targetAddressSpace = this.targetAddressSpace;
    return init;
  }

  // One request, within limitMs; an answer, or AgentUnreachable /
  // PermissionNeeded. The caller's signal aborts it as itself.
  async _request(method, path, { headers, body, signal, limitMs = this.requestTimeout } = {}) {
    const doFetch = this._fetch ?? globalThis.fetch;
    const controller = new AbortController();
    const onAbort = () => controller.abort(signal.reason);
    if (signal?.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError');
    signal?.addEventListener('abort', onAbort, { once: true });
    const timer = setTimeout(() => controller.abort(new Timeout(`no answer within ${limitMs} ms`)), limitMs);
    try {
      return await doFetch(this.url + path, this._init(method, headers, body, controller.signal));
    } catch (err) {
      if (signal?.aborted) throw signal.reason ?? err;
      throw await this._unreachable(err);
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
    }
  }

  // What a request that got no answer means: a browser that holds it back
  // for want of a permission, or an agent that is not there.
  async _unreachable(cause) {
    const state = await this.permission().catch(() => 'not-needed');
    if (state === 'denied' || state === 'prompt') {
      const name = this._permissionName();
      const err = new PermissionNeeded(
        `the browser has not allowed this page (${globalThis.location?.origin ?? 'this page'}) to reach the print ` +
        `agent at ${this.url} (${name}: ${state}). Allow it in the site's settings (the padlock, "Local network ` +
        'access"), or have the shop set the browser policy LocalNetworkAccessAllowedForUrls for this origin; ' +
        'see docs/web-tills.md', { permission: name, state });
      // A prompt may be on the screen while the request waits: a print
      // tries on until its time is up. A refusal is final.
      err.final = state === 'denied';
      return err;
    }
    if (this._mixedContent()) {
      const err = new AgentUnreachable(`this HTTPS page cannot reach the agent at ${this.url} over HTTP: the browser ` +
        'blocks it as mixed content unless the client is made with targetAddressSpace: "local" (see ' +
        'docs/web-tills.md)', { cause });
      err.final = true;
      return err;
    }
    const why = cause instanceof Timeout ? cause.message : (cause?.cause?.code ?? cause?.message ?? String(cause));
    return new AgentUnreachable(`no answer from the print agent at ${this.url} (${why}); is it running, and is ` +
      'this page\'s origin given to it with --allow-origin?', { cause });
  }

  async _json(res) {
    const text = await res.text();
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = null;
    }
    if (!res.ok) throw new Refused(res.status, body?.error ?? (text || res.statusText));
    return body;
  }

  async _call(method, path, options) {
    return this._json(await this._request(method, path, options));
  }

  // An HTTPS page and an HTTP agent by a name (an address literal is
  // treated otherwise): the browser lets the request out only when it is
  // told that it goes to the local network.
  _mixedContent() {
    const loc = globalThis.location;
    return loc?.protocol === 'https:' && this.url.startsWith('http:') && !this.targetAddressSpace &&
      !isLoopbackHost(this._host) && !/^[\d.]+$/.test(this._host) && !this._host.startsWith('[');
  }

  _permissionName() {
    return isLoopbackHost(this._host) ? 'loopback-network' : 'local-network';
  }

  // Whether the browser lets this page reach the agent: granted, prompt,
  // denied, or not-needed (Node, a page on this machine, a page on the
  // local network posting to the local network, a browser without Local
  // Network Access).
  async permission() {
    const loc = globalThis.location;
    if (!loc || !globalThis.navigator) return 'not-needed';
    const query = globalThis.navigator.permissions?.query?.bind(globalThis.navigator.permissions);
    if (!query) return 'not-needed';
    let state = 'not-needed';
    // Chromium from 142 on named one permission for both; later ones split it.
    for (const name of [this._permissionName(), 'local-network-access']) {
      try {
        state = (await query({ name })).state;
        break;
      } catch {
        // a name this browser does not know
      }
    }
    // A page on this machine, or one on the LAN posting to the LAN, is not
    // asked about: the browser still says "prompt" for it.
    const home = loc.protocol === 'file:' || isLoopbackHost(loc.hostname) ||
      (isPrivateLiteral(loc.hostname) && !isLoopbackHost(this._host));
    return state === 'prompt' && home ? 'not-needed' : state;
  }

  printers({ signal } = {}) {
    return this._call('GET', '/v1/printers', { signal }).then((b) => b.printers);
  }

  job(id, { signal, limitMs } = {}) {
    return this._call('GET', `/v1/jobs/${encodeURIComponent(idOf(id))}`, { signal, limitMs });
  }

  cancel(id, { signal } = {}) {
    return this._call('DELETE', `/v1/jobs/${encodeURIComponent(idOf(id))}`, { signal });
  }

  retry(id, { signal } = {}) {
    return this._call('POST', `/v1/jobs/${encodeURIComponent(idOf(id))}/retry`, { signal });
  }

  // The job as the printer draws it: a Blob in a browser, a Buffer in Node.
  async preview(id, { signal } = {}) {
    const res = await this._request('GET', `/v1/jobs/${encodeURIComponent(idOf(id))}/preview.png`, { signal });
    if (!res.ok) await this._json(res);
    if (typeof globalThis.Buffer === 'function' && typeof globalThis.document === 'undefined')
      return globalThis.Buffer.from(await res.arrayBuffer());
    return res.blob();
  }

  // Posts a job: a receipt document (an object, composed by the agent) or
  // bytes (Uint8Array, ArrayBuffer, Blob, Buffer, or a string sent as its
  // UTF-8 bytes). Every try carries the same Idempotency-Key, so a retry
  // after a lost answer returns the first job and prints nothing more.
  async print(target, receiptOrBytes, { key = newKey(), signal, timeout = this.timeout, station } = {}) {
    const [kind, name] = targetOf(target, station);
    let body;
    let type;
    if (typeof receiptOrBytes === 'string') {
      body = new TextEncoder().encode(receiptOrBytes);
      type = 'application/octet-stream';
    } else if (isBytes(receiptOrBytes)) {
      body = receiptOrBytes;
      type = 'application/octet-stream';
    } else if (receiptOrBytes && typeof receiptOrBytes === 'object') {
      body = JSON.stringify(receiptOrBytes);
      type = 'application/json';
    } else {
      throw new TypeError('print takes a receipt document (an object) or bytes');
    }
    const headers = { 'Content-Type': type, 'Idempotency-Key': key };
    const deadline = Date.now() + timeout;
    const post = (path) => this._post(path, headers, body, signal, deadline);
    if (kind === 'station') return post(`/v1/stations/${encodeURIComponent(name)}/jobs`);
    try {
      return await post(`/v1/printers/${encodeURIComponent(name)}/jobs`);
    } catch (err) {
      // A name that is no printer may be a station, on an agent that has
      // them; on one without, the printer's refusal stands.
      if (kind !== 'either' || !(err instanceof Refused) || err.status !== 404) throw err;
      try {
        return await post(`/v1/stations/${encodeURIComponent(name)}/jobs`);
      } catch (second) {
        // An agent without stations knows no such path.
        if (second instanceof Refused && second.status === 404) {
          if (/^no such path/.test(second.reason)) throw err;
          throw new Refused(404, `no printer or station ${name}`);
        }
        throw second;
      }
    }
  }

  async _post(path, headers, body, signal, deadline) {
    let pause = 250;
    let last;
    for (let attempt = 1; ; attempt += 1) {
      const left = deadline - Date.now();
      if (left <= 0) break;
      try {
        const res = await this._request('POST', path, { headers, body, signal, limitMs: Math.min(this.requestTimeout, left) });
        // 503: the agent's store refused the write, and stored nothing;
        // 502/504: a proxy in between lost it. Worth another try.
        if (![502, 503, 504, 408].includes(res.status)) return await this._json(res);
        last = new Refused(res.status, (await res.text().catch(() => '')) || res.statusText);
      } catch (err) {
        if (!(err instanceof AgentUnreachable || err instanceof PermissionNeeded) || err.final) throw err;
        last = err;
      }
      const wait = Math.min(pause * (0.75 + Math.random() / 2), deadline - Date.now());
      if (wait <= 0) break;
      await sleep(wait, signal);
      pause = Math.min(pause * 2, 4000);
    }
    if (last instanceof Refused) throw last;
    throw last ?? new AgentUnreachable(`no answer from the print agent at ${this.url}`);
  }

  // Resolves with the job once it is printed (or, for "queued", stored and
  // not held); waits through holds. Rejects with Held (the wait ran out
  // while the printer held it), Timeout, or Refused when the job ended
  // another way (failed, canceled, expired).
  async waitFor(job, state = 'printed', { timeout = 60000, signal, events = true } = {}) {
    if (state !== 'printed' && state !== 'queued') throw new TypeError('waitFor waits for "printed" or "queued"');
    const id = idOf(job);
    const reached = (j) => (state === 'printed' ? j.state === 'printed' : PAST_QUEUED.has(j.state));
    const deadline = Date.now() + timeout;
    // The job's state is asked for, never taken from the object given: that
    // may be the post's answer, long out of date.
    let latest = null;
    let reachedAgent = false;
    let lastError = null;

    return new Promise((resolve, reject) => {
      let finished = false;
      let pollTimer = null;
      let stopWatching = () => {};
      const finish = (fn, value) => {
        if (finished) return;
        finished = true;
        clearTimeout(deadlineTimer);
        clearTimeout(pollTimer);
        stopWatching();
        signal?.removeEventListener('abort', onAbort);
        fn(value);
      };
      const see = (j) => {
        if (!j || String(j.id) !== String(id)) return;
        reachedAgent = true;
        if (latest && latest.updated && j.updated && j.updated < latest.updated) return;
        latest = j;
        if (reached(j)) finish(resolve, j);
        else if (FINAL.has(j.state)) finish(reject, new Refused(409, `job ${j.id} is ${j.state}${j.reason ? ` (${j.reason})` : ''}`, j));
      };
      const onAbort = () => finish(reject, signal.reason ?? new DOMException('aborted', 'AbortError'));
      const deadlineTimer = setTimeout(() => {
        if (latest?.state === 'held') return finish(reject, new Held(latest));
        if (!reachedAgent && lastError) return finish(reject, lastError);
        finish(reject, new Timeout(`job ${id} was not ${state} within ${timeout} ms` +
          (latest ? ` (it is ${latest.state}${latest.reason ? `: ${latest.reason}` : ''})` : ''), latest ?? undefined));
      }, timeout);
      if (signal?.aborted) return onAbort();
      signal?.addEventListener('abort', onAbort, { once: true });

      const fetchOnce = async () => {
        try {
          see(await this.job(id, { signal, limitMs: Math.min(this.requestTimeout, Math.max(1, deadline - Date.now())) }));
        } catch (err) {
          if (err instanceof Refused || err.final) return finish(reject, err);
          if (!isAbort(err)) lastError = err;
        }
      };
      // Polling: the fallback when the stream cannot be had.
      let pause = 250;
      const poll = async () => {
        if (finished) return;
        await fetchOnce();
        if (finished) return;
        pollTimer = setTimeout(poll, Math.min(pause, Math.max(0, deadline - Date.now())));
        pause = Math.min(pause * 2, 2000);
      };
      if (!events) return void poll();
      // The stream first, then the job's state now: a change that comes in
      // between is seen either way.
      stopWatching = this._watch({
        open: () => void fetchOnce(),
        job: see,
        down: () => {
          stopWatching = () => {};
          void poll();
        },
      });
    });
  }

  _watch(watcher) {
    this._watchers.add(watcher);
    if (this._stream?.open) queueMicrotask(() => watcher.open());
    if (!this._stream) this._openStream();
    return () => {
      this._watchers.delete(watcher);
      if (this._watchers.size === 0 && this._stream) {
        this._stream.controller.abort();
        this._stream = null;
      }
    };
  }

  // Reads /v1/events with fetch, which, unlike EventSource, can send the
  // token. A stream that ends or cannot be had hands its waits to polling.
  _openStream() {
    const controller = new AbortController();
    const stream = { controller, open: false };
    this._stream = stream;
    const doFetch = this._fetch ?? globalThis.fetch;
    const down = () => {
      if (this._stream === stream) this._stream = null;
      for (const w of [...this._watchers]) {
        this._watchers.delete(w);
        w.down();
      }
    };
    (async () => {
      try {
        const res = await doFetch(`${this.url}/v1/events`,
          this._init('GET', { Accept: 'text/event-stream' }, undefined, controller.signal));
        if (!res.ok || !res.body?.getReader) throw new Error(`events: ${res.status}`);
        await readEvents(res.body, () => {
          stream.open = true;
          for (const w of this._watchers) w.open();
        }, (type, data) => {
          if (type !== 'job') return;
          let j;
          try {
            j = JSON.parse(data);
          } catch {
            return;
          }
          for (const w of [...this._watchers]) w.job(j);
        });
      } catch {
        // ended or refused: polling takes over
      }
      if (!controller.signal.aborted) down();
    })();
  }

  // Ends the shared event stream; waits in progress go on by polling.
  close() {
    if (this._stream) {
      this._stream.controller.abort();
      this._stream = null;
    }
    for (const w of [...this._watchers]) {
      this._watchers.delete(w);
      w.down();
    }
  }
}

function idOf(job) {
  const id = typeof job === 'object' && job !== null ? job.id : job;
  if (id === undefined || id === null || id === '') throw new TypeError('a job or its id is needed');
  return id;
}

function targetOf(target, station) {
  if (typeof target === 'string') {
    if (station === true) return ['station', target];
    if (station === false) return ['printer', target];
    return ['either', target];
  }
  if (target && typeof target.station === 'string') return ['station', target.station];
  if (target && typeof target.printer === 'string') return ['printer', target.printer];
  throw new TypeError('the target is a printer\'s name, {printer: NAME} or {station: NAME}');
}

export function createClient(options) {
  return new AgentClient(options);
}
