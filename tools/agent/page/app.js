// The dashboard: every printer of the agent as a card with its recent jobs,
// kept current by the agent's event stream. Plain script, no build step: the
// agent serves this file as it is.
'use strict';

(() => {
  const RECENT_JOBS = 10;
  const TOKEN_KEY = 'orvan-agent-token';
  // A wall screen should come back on its own after an agent restart or a
  // network cut, but not hammer a host that is gone for good: the delay grows
  // to a ceiling, and after that many tries a button takes over.
  const RECONNECT_FIRST_MS = 500;
  const RECONNECT_MAX_MS = 15000;
  const RECONNECT_TRIES = 2000;
  const MAX_EVENT_BUFFER = 1 << 20;

  const PRINTER_STATES = {
    ready: 'Ready',
    printing: 'Printing',
    held: 'Held',
    offline: 'Offline',
  };
  const JOB_STATES = {
    queued: 'Queued',
    held: 'Held',
    sending: 'Sending',
    printed: 'Printed',
    failed: 'Failed',
    canceled: 'Canceled',
    expired: 'Expired',
  };
  const REASONS = {
    'paper-end': 'paper out',
    'cover-open': 'cover open',
    'cutter-error': 'cutter error',
    'offline': 'no answer from the printer',
    // What the printer held comes out by itself; only a person can tell
    // whether that was the whole receipt.
    'blocked': 'stopped in the printer: print again, or cancel if it came out whole',
    'send-failed': 'the send broke off, part of it may be in the printer: print again, or cancel if it came out whole',
    'stale': 'waited too long: print it now, or cancel it',
  };
  // Where each printer's status comes from (status_source; null while
  // `auto` has found nothing that answers).
  const SOURCES = {
    port4000: 'port 4000',
    'print-port': 'print port',
    none: 'none: printed once the printer takes every byte',
  };
  const CANCELABLE = new Set(['queued', 'held']);
  const RETRYABLE = new Set(['failed', 'canceled']);

  const $ = (id) => document.getElementById(id);
  const ui = {
    printers: $('printers'),
    empty: $('empty'),
    notice: $('notice'),
    summary: $('summary'),
    link: $('link'),
    linkText: $('link-text'),
    tokenForm: $('token-form'),
    tokenInput: $('token-input'),
    preview: $('preview'),
    previewTitle: $('preview-title'),
    previewImg: $('preview-img'),
    cardTemplate: $('printer-card'),
    jobTemplate: $('job-row'),
  };

  // name -> {data, el, parts, jobs: Map(id -> job), rows: Map(id -> row)}
  const printers = new Map();
  let token = takeToken();

  function takeToken() {
    // A link such as http://host:8631/#token=... opens a guarded agent in one
    // step; the token then leaves the address bar so it is not bookmarked.
    const match = /(?:^#|&)token=([^&]+)/.exec(location.hash);
    if (match) {
      sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(match[1]));
      history.replaceState(null, '', location.pathname + location.search);
    }
    return sessionStorage.getItem(TOKEN_KEY) || '';
  }

  function authHeaders() {
    return token ? { Authorization: 'Bearer ' + token } : {};
  }

  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // Paths stay relative, so the page also works behind a proxy that mounts
  // the agent under a prefix.
  async function api(method, path) {
    let res;
    try {
      res = await fetch(path, { method, headers: authHeaders(), cache: 'no-store' });
    } catch (err) {
      throw new ApiError('the agent cannot be reached', 0);
    }
    const text = await res.text();
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch (err) {
      body = null;
    }
    if (!res.ok) {
      if (res.status === 401) askForToken();
      const message = body && typeof body.error === 'string' ? body.error : `${res.status} ${res.statusText}`;
      throw new ApiError(message, res.status);
    }
    return body;
  }

  // ---- words -------------------------------------------------------------

  function reasonWords(reason) {
    if (!reason) return '';
    if (REASONS[reason]) return REASONS[reason];
    const giveUp = /^max-attempts:\s*(.*)$/.exec(reason);
    if (giveUp) return giveUp[1] ? `gave up: ${giveUp[1]}` : 'gave up after the last attempt';
    return reason.replace(/-/g, ' ');
  }

  function printerStateWords(p) {
    const base = PRINTER_STATES[p.state] || p.state || 'Unknown';
    const why = reasonWords(p.reason);
    if (p.state === 'offline') return 'Offline: no answer';
    return why ? `${base}: ${why}` : base;
  }

  function sourceWords(p) {
    if (!p.status_source) return p.status_of === 'auto' ? 'auto: no answer yet' : '';
    const words = SOURCES[p.status_source] || p.status_source;
    return p.status_of === 'auto' ? `${words} (auto)` : words;
  }

  function plural(n, one, many) {
    return `${n} ${n === 1 ? one : many}`;
  }

  function sizeWords(bytes) {
    if (typeof bytes !== 'number') return '';
    if (bytes < 1000) return `${bytes} B`;
    if (bytes < 1e6) return `${(bytes / 1e3).toFixed(1)} kB`;
    return `${(bytes / 1e6).toFixed(1)} MB`;
  }

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function timeWords(iso) {
    if (!iso) return 'never';
    const when = new Date(iso);
    if (Number.isNaN(when.getTime())) return iso;
    const clock = { hour: '2-digit', minute: '2-digit', second: '2-digit' };
    if (sameDay(when, new Date())) return when.toLocaleTimeString([], clock);
    return when.toLocaleString([], { month: 'short', day: 'numeric', ...clock });
  }

  function stamp(iso) {
    const t = Date.parse(iso || '');
    return Number.isNaN(t) ? 0 : t;
  }

  // ---- the connection line -------------------------------------------------

  function setLink(state, words) {
    ui.link.dataset.link = state;
    document.body.dataset.link = state;
    ui.linkText.textContent = words;
  }

  function showNotice(words) {
    ui.notice.textContent = words;
    ui.notice.hidden = !words;
  }

  function askForToken() {
    if (!ui.tokenForm.hidden) return;
    ui.tokenForm.hidden = false;
    ui.tokenInput.focus();
  }

  ui.tokenForm.addEventListener('submit', (event) => {
    event.preventDefault();
    token = ui.tokenInput.value.trim();
    sessionStorage.setItem(TOKEN_KEY, token);
    ui.tokenInput.value = '';
    ui.tokenForm.hidden = true;
    reconnectNow();
  });

  // ---- printer cards -------------------------------------------------------

  // Ids for the labels only: a printer's name may hold characters an id
  // cannot, and a card that goes and comes back must not reuse another's.
  let cardsMade = 0;

  function makeCard(name) {
    const el = ui.cardTemplate.content.firstElementChild.cloneNode(true);
    cardsMade += 1;
    const headingId = `printer-${cardsMade}-name`;
    const q = (sel) => el.querySelector(sel);
    const parts = {
      name: q('.name'),
      address: q('.address'),
      state: q('.state-text'),
      queued: q('.queued'),
      lastAnswer: q('.last-answer'),
      source: q('.status-source'),
      flags: q('.flags'),
      error: q('.card-error'),
      noJobs: q('.no-jobs'),
      jobs: q('.jobs'),
      jobsTitle: q('.jobs-title'),
    };
    parts.name.id = headingId;
    el.setAttribute('aria-labelledby', headingId);
    el.dataset.printer = name;
    parts.jobsTitle.id = `${headingId}-jobs`;
    parts.jobs.setAttribute('aria-labelledby', parts.jobsTitle.id);
    parts.name.textContent = name;
    return { data: null, el, parts, jobs: new Map(), rows: new Map() };
  }

  function renderCard(entry) {
    const p = entry.data;
    const { parts } = entry;
    entry.el.dataset.state = p.state || 'unknown';
    parts.address.textContent = p.address || '';
    parts.state.textContent = printerStateWords(p);
    const queued = typeof p.queued === 'number' ? p.queued : 0;
    parts.queued.textContent = queued === 0 ? 'none waiting' : `${queued} waiting`;
    parts.queued.dataset.count = String(queued);
    const status = p.status || {};
    parts.lastAnswer.textContent = timeWords(status.last_answer);
    if (status.last_answer) parts.lastAnswer.title = status.last_answer;
    parts.source.textContent = sourceWords(p);
    parts.source.dataset.source = p.status_source || '';

    // The card's state already says why it holds; the flags line tells what
    // else the printer reports, first of all a roll about to run out, which
    // holds nothing yet but needs a person soon.
    const flags = Array.isArray(status.flags) ? status.flags : [];
    const nearEnd = flags.includes('paper near end');
    const said = (p.reason || '').replace(/-/g, ' ');
    const shown = p.state === 'offline' ? [] : flags.filter((f) => f !== 'paper near end' && f !== said);
    const words = [];
    if (nearEnd) words.push('Paper near end: change the roll soon');
    if (shown.length) words.push(`Printer reports: ${shown.join(', ')}`);
    parts.flags.textContent = words.join('. ');
    parts.flags.hidden = words.length === 0;
    parts.flags.classList.toggle('near-end', nearEnd);
    entry.el.classList.toggle('paper-low', nearEnd);
  }

  function syncPrinters(list) {
    const seen = new Set();
    for (const p of list) {
      seen.add(p.name);
      upsertPrinter(p);
    }
    for (const [name, entry] of printers) {
      if (!seen.has(name)) {
        dropRows(entry);
        entry.el.remove();
        printers.delete(name);
      }
    }
    // Keep the agent's order, which is the configuration's.
    for (const p of list) ui.printers.appendChild(printers.get(p.name).el);
    renderSummary();
  }

  function upsertPrinter(p) {
    let entry = printers.get(p.name);
    const isNew = !entry;
    if (isNew) {
      entry = makeCard(p.name);
      printers.set(p.name, entry);
      ui.printers.appendChild(entry.el);
    }
    entry.data = p;
    renderCard(entry);
    return { entry, isNew };
  }

  function renderSummary() {
    ui.empty.hidden = printers.size > 0 || !loadedOnce;
    let attention = 0;
    let waiting = 0;
    for (const { data } of printers.values()) {
      if (data.state === 'held' || data.state === 'offline') attention += 1;
      if (typeof data.queued === 'number') waiting += data.queued;
    }
    const bits = [plural(printers.size, 'printer', 'printers')];
    if (attention) bits.push(`${attention} need${attention === 1 ? 's' : ''} attention`);
    bits.push(waiting ? `${waiting} waiting` : 'nothing waiting');
    ui.summary.textContent = printers.size ? bits.join(' · ') : '';
    document.title = `${attention ? `(${attention}) ` : ''}Printers · orvan-agent`;
  }

  // ---- jobs ----------------------------------------------------------------

  function previewUrl(id) {
    return `v1/jobs/${encodeURIComponent(id)}/preview.png`;
  }

  // With a token, an <img> cannot send it: the picture comes through fetch,
  // once the row scrolls into sight, as a data: address (which the agent's
  // content security policy allows, where it would refuse blob:).
  const pictures = new Map();
  const lazyLoader = 'IntersectionObserver' in window
    ? new IntersectionObserver((seen) => {
      for (const item of seen) {
        if (!item.isIntersecting) continue;
        lazyLoader.unobserve(item.target);
        loadGuardedPicture(item.target);
      }
    }, { rootMargin: '200px' })
    : null;

  function asDataUrl(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(blob);
    });
  }

  async function pictureUrl(id) {
    if (!token) return previewUrl(id);
    if (pictures.has(id)) return pictures.get(id);
    const res = await fetch(previewUrl(id), { headers: authHeaders() });
    if (!res.ok) throw new ApiError(`no preview (${res.status})`, res.status);
    const url = await asDataUrl(await res.blob());
    pictures.set(id, url);
    return url;
  }

  async function loadGuardedPicture(img) {
    try {
      img.src = await pictureUrl(Number(img.dataset.job));
    } catch (err) {
      markNoPreview(img);
    }
  }

  function markNoPreview(img) {
    const button = img.closest('.thumb');
    button.classList.add('missing');
    button.disabled = true;
    button.setAttribute('aria-label', 'No preview');
  }

  function setThumbnail(img, id) {
    img.dataset.job = String(id);
    img.addEventListener('error', () => markNoPreview(img), { once: true });
    if (!token) img.src = previewUrl(id);
    else if (lazyLoader) lazyLoader.observe(img);
    else loadGuardedPicture(img);
  }

  function makeRow(entry, job) {
    const li = ui.jobTemplate.content.firstElementChild.cloneNode(true);
    const q = (sel) => li.querySelector(sel);
    const row = {
      li,
      id: q('.job-id'),
      badge: q('.badge'),
      reason: q('.job-reason'),
      time: q('.job-time'),
      attempts: q('.job-attempts'),
      size: q('.job-size'),
      via: q('.job-via'),
      actions: q('.job-actions'),
      thumb: q('.thumb'),
      actionKey: '',
    };
    li.dataset.jobId = String(job.id);
    row.id.textContent = `Job ${job.id}`;
    row.thumb.setAttribute('aria-label', `Show the preview of job ${job.id}`);
    row.thumb.addEventListener('click', () => openPreview(entry, job.id));
    const img = q('img');
    img.alt = `Preview of job ${job.id}`;
    setThumbnail(img, job.id);
    return row;
  }

  function renderRow(entry, row, job) {
    row.li.dataset.state = job.state;
    row.badge.textContent = JOB_STATES[job.state] || job.state;
    row.badge.dataset.state = job.state;
    let why = reasonWords(job.reason);
    // Held for a person: only they can tell whether it came out, or is still wanted.
    const blocked = job.state === 'held' && ['blocked', 'send-failed', 'stale'].includes(job.reason);
    if (job.sent_once && !blocked && (job.state === 'held' || job.state === 'queued')) {
      why = why ? `${why}; sent once, will print again whole` : 'sent once, will print again whole';
    }
    // A station's job that left its printer says where from, and why.
    const move = Array.isArray(job.moves) && job.moves.length ? job.moves[job.moves.length - 1] : null;
    if (move) why = `${why ? `${why}; ` : ''}moved from ${move.from} (${move.why})`;
    row.reason.textContent = why;
    row.reason.hidden = !why;
    row.time.dateTime = job.created || '';
    row.time.textContent = timeWords(job.created);
    row.time.title = job.updated ? `created ${job.created}, last change ${job.updated}` : '';
    const attempts = typeof job.attempts === 'number' ? job.attempts : 0;
    row.attempts.textContent = attempts === 0 ? 'not sent yet' : plural(attempts, 'attempt', 'attempts');
    row.attempts.dataset.count = String(attempts);
    row.size.textContent = job.bytes ? ` · ${sizeWords(job.bytes)}` : '';
    // Where it came from: a post to the API, or the chain's cloud through the broker.
    row.via.textContent = job.via === 'mqtt' ? ' · via MQTT' : job.via === 'http' ? ' · via HTTP' : '';
    row.via.dataset.via = job.via || '';

    const key = blocked ? 'decide' : CANCELABLE.has(job.state) ? 'cancel' : RETRYABLE.has(job.state) ? 'retry' : '';
    if (key !== row.actionKey) {
      // Someone working from the keyboard who just pressed Cancel lands on
      // Retry, not at the top of the page.
      const hadFocus = row.actions.contains(document.activeElement);
      row.actionKey = key;
      row.actions.replaceChildren();
      if (key === 'cancel') row.actions.append(actionButton(entry, job.id, 'Cancel', 'DELETE', `v1/jobs/${job.id}`));
      if (key === 'retry') row.actions.append(actionButton(entry, job.id, 'Retry', 'POST', `v1/jobs/${job.id}/retry`));
      // Blocked: only a person can tell whether it came out whole.
      if (key === 'decide') {
        row.actions.append(actionButton(entry, job.id, 'Print again', 'POST', `v1/jobs/${job.id}/retry`));
        row.actions.append(actionButton(entry, job.id, 'Cancel', 'DELETE', `v1/jobs/${job.id}`));
      }
      if (hadFocus) (row.actions.firstElementChild || row.thumb).focus();
    }
  }

  function actionButton(entry, id, words, method, path) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `action ${words.toLowerCase()}`;
    button.textContent = words;
    button.setAttribute('aria-label', `${words} job ${id}`);
    // Busy rather than disabled while the agent answers: a disabled button
    // loses the keyboard focus, and the focus should pass on to what
    // replaces it.
    button.addEventListener('click', async () => {
      if (button.getAttribute('aria-busy') === 'true') return;
      button.setAttribute('aria-busy', 'true');
      showCardError(entry, '');
      try {
        const job = await api(method, path);
        if (job && job.id !== undefined) takeJob(job);
        schedulePrinterRefresh();
      } catch (err) {
        showCardError(entry, `${words} job ${id}: ${err.message}`);
      } finally {
        button.removeAttribute('aria-busy');
      }
    });
    return button;
  }

  function showCardError(entry, words) {
    entry.parts.error.textContent = words;
    entry.parts.error.hidden = !words;
  }

  function dropRows(entry) {
    for (const [id, row] of entry.rows) {
      row.li.remove();
      pictures.delete(id);
    }
    entry.rows.clear();
  }

  function renderJobs(entry) {
    const newest = [...entry.jobs.values()].sort((a, b) => b.id - a.id).slice(0, RECENT_JOBS);
    const keep = new Set(newest.map((j) => j.id));
    for (const id of [...entry.jobs.keys()]) if (!keep.has(id)) entry.jobs.delete(id);
    for (const [id, row] of entry.rows) {
      if (keep.has(id)) continue;
      row.li.remove();
      entry.rows.delete(id);
      pictures.delete(id);
    }
    let before = entry.parts.jobs.firstElementChild;
    for (const job of newest) {
      let row = entry.rows.get(job.id);
      if (!row) {
        row = makeRow(entry, job);
        entry.rows.set(job.id, row);
      }
      renderRow(entry, row, job);
      if (row.li !== before) entry.parts.jobs.insertBefore(row.li, before);
      else before = before.nextElementSibling;
    }
    entry.parts.noJobs.hidden = newest.length > 0;
  }

  // An answer to a request may be older than an event that overtook it: the
  // later `updated` wins, and on a tie the copy that came last.
  function takeJob(job) {
    // Moved to another printer: it leaves the card it was on.
    for (const other of printers.values()) {
      if (other.data.name !== job.printer && other.jobs.delete(job.id)) renderJobs(other);
    }
    const entry = printers.get(job.printer);
    if (!entry) {
      scheduleFullRefresh();
      return;
    }
    const shown = entry.jobs.get(job.id);
    if (shown && stamp(shown.updated) > stamp(job.updated)) return;
    entry.jobs.set(job.id, job);
    renderJobs(entry);
  }

  async function loadJobs(entry) {
    const name = entry.data.name;
    const answer = await api('GET', `v1/jobs?printer=${encodeURIComponent(name)}&limit=${RECENT_JOBS}`);
    const list = answer && Array.isArray(answer.jobs) ? answer.jobs : [];
    const next = new Map();
    for (const job of list) {
      const shown = entry.jobs.get(job.id);
      next.set(job.id, shown && stamp(shown.updated) > stamp(job.updated) ? shown : job);
    }
    // Jobs newer than the list came by event while it was being made.
    const newestListed = list.length ? Math.max(...list.map((j) => j.id)) : 0;
    for (const [id, job] of entry.jobs) {
      if (!next.has(id) && id > newestListed) next.set(id, job);
    }
    entry.jobs = next;
    renderJobs(entry);
  }

  // ---- the preview dialog -------------------------------------------------

  async function openPreview(entry, id) {
    ui.previewTitle.textContent = `Job ${id} on ${entry.data.name}`;
    ui.previewImg.alt = `Preview of job ${id}, as the printer draws it`;
    ui.previewImg.removeAttribute('src');
    try {
      ui.previewImg.src = await pictureUrl(id);
    } catch (err) {
      showCardError(entry, `Preview of job ${id}: ${err.message}`);
      return;
    }
    if (typeof ui.preview.showModal === 'function') ui.preview.showModal();
    else ui.preview.setAttribute('open', '');
  }

  ui.preview.addEventListener('click', (event) => {
    // A click on the backdrop lands on the dialog itself.
    if (event.target === ui.preview) ui.preview.close();
  });

  // ---- loading and the event stream ---------------------------------------

  let loadedOnce = false;
  let refreshing = null;
  let refreshAgain = false;

  async function refreshAll() {
    if (refreshing) {
      refreshAgain = true;
      return refreshing;
    }
    refreshing = (async () => {
      try {
        const answer = await api('GET', 'v1/printers');
        loadedOnce = true;
        syncPrinters(answer && Array.isArray(answer.printers) ? answer.printers : []);
        await Promise.all([...printers.values()].map((entry) => loadJobs(entry)));
        showNotice('');
      } catch (err) {
        if (err.status !== 401) showNotice(`Cannot load the printers: ${err.message}`);
      }
    })();
    try {
      await refreshing;
    } finally {
      refreshing = null;
    }
    if (refreshAgain) {
      refreshAgain = false;
      await refreshAll();
    }
  }

  // The queue depth changes with every job, and a printer event may not
  // follow each one: a burst of job events asks for the printers once.
  let printerTimer = 0;
  function schedulePrinterRefresh() {
    if (printerTimer) return;
    printerTimer = setTimeout(async () => {
      printerTimer = 0;
      try {
        const answer = await api('GET', 'v1/printers');
        for (const p of answer && Array.isArray(answer.printers) ? answer.printers : []) {
          if (printers.has(p.name)) upsertPrinter(p);
        }
        renderSummary();
      } catch (err) {
        // The event stream reports a lost agent; nothing to add here.
      }
    }, 300);
  }

  let fullTimer = 0;
  function scheduleFullRefresh() {
    if (fullTimer) return;
    fullTimer = setTimeout(() => {
      fullTimer = 0;
      refreshAll();
    }, 300);
  }

  function onPrinterEvent(p) {
    if (!p || typeof p.name !== 'string') return;
    const { entry, isNew } = upsertPrinter(p);
    if (isNew) loadJobs(entry).catch(() => {});
    renderSummary();
  }

  function onJobEvent(job) {
    if (!job || job.id === undefined) return;
    takeJob(job);
    schedulePrinterRefresh();
  }

  function dispatch(type, data) {
    let value;
    try {
      value = JSON.parse(data);
    } catch (err) {
      return;
    }
    if (type === 'job' || type === 'moved') onJobEvent(value);
    else if (type === 'printer') onPrinterEvent(value);
    if (type === 'printer' || type === 'moved') document.dispatchEvent(new CustomEvent('orvan:printers'));
  }

  let stream = null;
  let tries = 0;
  let retryTimer = 0;

  function onStreamOpen() {
    tries = 0;
    setLink('live', 'Live');
    // Whatever changed while the stream was down came without events.
    refreshAll();
  }

  function onStreamLost() {
    closeStream();
    if (tries >= RECONNECT_TRIES) {
      setLink('offline', 'Disconnected');
      showReconnectButton();
      return;
    }
    const delay = Math.min(RECONNECT_MAX_MS, RECONNECT_FIRST_MS * 2 ** Math.min(tries, 10));
    tries += 1;
    setLink('reconnecting', tries > 1 ? `Reconnecting (try ${tries})…` : 'Reconnecting…');
    retryTimer = setTimeout(openStream, delay);
  }

  function showReconnectButton() {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'reconnect';
    button.textContent = 'Reconnect';
    button.addEventListener('click', () => {
      button.remove();
      reconnectNow();
    });
    ui.link.append(button);
  }

  function reconnectNow() {
    clearTimeout(retryTimer);
    closeStream();
    tries = 0;
    openStream();
    refreshAll();
  }

  function closeStream() {
    if (stream) stream.close();
    stream = null;
  }

  function openStream() {
    retryTimer = 0;
    stream = token ? fetchStream() : browserStream();
  }

  function browserStream() {
    const source = new EventSource('v1/events');
    source.addEventListener('open', onStreamOpen);
    source.addEventListener('job', (event) => dispatch('job', event.data));
    source.addEventListener('printer', (event) => dispatch('printer', event.data));
    // The browser would retry by itself, at its own pace and without the
    // refresh that a gap needs: the page takes over.
    source.addEventListener('error', () => {
      if (stream === source) onStreamLost();
    });
    return source;
  }

  // EventSource cannot send an Authorization header; with a token the stream
  // is read through fetch and cut into events here.
  function fetchStream() {
    const controller = new AbortController();
    const handle = { close: () => controller.abort() };
    (async () => {
      const res = await fetch('v1/events', {
        headers: { ...authHeaders(), Accept: 'text/event-stream' },
        cache: 'no-store',
        signal: controller.signal,
      });
      if (res.status === 401) {
        askForToken();
        throw new Error('token refused');
      }
      if (!res.ok || !res.body) throw new Error(`events: ${res.status}`);
      onStreamOpen();
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer = (buffer + value).replace(/\r\n?/g, '\n');
        if (buffer.length > MAX_EVENT_BUFFER) throw new Error('event too large');
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let type = 'message';
          const data = [];
          for (const line of block.split('\n')) {
            if (line.startsWith(':')) continue;
            const colon = line.indexOf(':');
            const field = colon < 0 ? line : line.slice(0, colon);
            const text = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
            if (field === 'event') type = text;
            else if (field === 'data') data.push(text);
          }
          if (data.length) dispatch(type, data.join('\n'));
        }
      }
    })().catch(() => {}).finally(() => {
      if (stream === handle) onStreamLost();
    });
    return handle;
  }

  setLink('connecting', 'Connecting…');
  openStream();
  refreshAll();
})();
