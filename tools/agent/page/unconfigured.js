// The jobs still waiting for a printer that is no longer in the agent's
// configuration: no worker will ever send them, and without this list only
// the API would reach them. Each can be canceled here. Beside app.js, which
// owns the token form; a 401 here is left to it.
'use strict';

(() => {
  const POLL_MS = 10000;
  const section = document.getElementById('unconfigured');
  if (!section) return;
  const list = section.querySelector('.unconfigured-list');

  function headers() {
    const token = sessionStorage.getItem('orvan-agent-token') || '';
    return token ? { Authorization: 'Bearer ' + token } : {};
  }

  async function get(path) {
    const res = await fetch(path, { headers: headers(), cache: 'no-store' });
    if (!res.ok) throw new Error(`${res.status}`);
    return res.json();
  }

  function jobLine(job, redraw) {
    const li = document.createElement('li');
    li.className = 'job';
    li.dataset.jobId = String(job.id);
    li.dataset.state = job.state;
    const text = document.createElement('span');
    const key = job.idempotency_key ? ` · key ${job.idempotency_key}` : '';
    const created = Number.isNaN(Date.parse(job.created)) ? '' : ` · ${new Date(job.created).toLocaleString()}`;
    text.textContent = `Job ${job.id}: ${job.state}${job.reason ? ` (${job.reason})` : ''}${key}${created}`;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'action cancel';
    cancel.textContent = 'Cancel';
    cancel.setAttribute('aria-label', `Cancel job ${job.id}`);
    const said = document.createElement('span');
    said.className = 'unconfigured-error';
    cancel.onclick = async () => {
      cancel.disabled = true;
      try {
        const res = await fetch(`v1/jobs/${job.id}`, { method: 'DELETE', headers: headers() });
        if (!res.ok) {
          const body = await res.json().catch(() => null);
          said.textContent = ` cannot cancel: ${body && body.error ? body.error : res.status}`;
          cancel.disabled = false;
          return;
        }
      } catch (err) {
        said.textContent = ' cannot cancel: the agent cannot be reached';
        cancel.disabled = false;
        return;
      }
      redraw();
    };
    li.append(text, ' ', cancel, said);
    return li;
  }

  async function draw() {
    let printers;
    let waiting;
    try {
      printers = new Set(((await get('v1/printers')).printers || []).map((p) => p.name));
      const answers = await Promise.all(['queued', 'held'].map((s) => get(`v1/jobs?state=${s}&limit=1000`)));
      waiting = answers.flatMap((a) => a.jobs || []);
    } catch (err) {
      return;  // the page's own lines say when the agent is away
    }
    const byPrinter = new Map();
    for (const job of waiting) {
      if (printers.has(job.printer)) continue;
      if (!byPrinter.has(job.printer)) byPrinter.set(job.printer, []);
      byPrinter.get(job.printer).push(job);
    }
    list.replaceChildren();
    for (const [name, jobs] of [...byPrinter].sort((a, b) => a[0].localeCompare(b[0]))) {
      const block = document.createElement('div');
      block.className = 'unconfigured-printer';
      block.dataset.printer = name;
      const title = document.createElement('h3');
      title.textContent = name;
      const ol = document.createElement('ol');
      ol.className = 'jobs';
      for (const job of jobs.sort((a, b) => a.id - b.id)) ol.append(jobLine(job, draw));
      block.append(title, ol);
      list.append(block);
    }
    section.hidden = byPrinter.size === 0;
  }

  async function poll() {
    await draw();
    setTimeout(poll, POLL_MS);
  }

  poll();
})();
