// The dashboard's stations: each with its printers in their order, the
// first the one that prints, the others its backups, and the jobs it has
// waiting. Drawn above the printers' cards from GET v1/stations, again
// whenever app.js hears a printer change (the orvan:printers event) and
// every few seconds besides.
(() => {
  'use strict';

  const TOKEN_KEY = 'orvan-agent-token';
  const STATE_WORDS = { ready: 'ready', printing: 'printing', held: 'held', offline: 'offline' };
  const box = document.getElementById('stations');
  if (!box) return;

  function headers() {
    const token = sessionStorage.getItem(TOKEN_KEY) || '';
    return token ? { Authorization: 'Bearer ' + token } : {};
  }

  function printerChip(p, index) {
    const chip = document.createElement('span');
    chip.className = 'station-printer';
    chip.dataset.state = p.state || 'offline';
    const why = (p.reason || '').replace(/-/g, ' ');
    chip.textContent = `${p.name} · ${STATE_WORDS[p.state] || p.state}${why ? ` (${why})` : ''}`;
    chip.title = index === 0 ? 'first: prints while it can' : `backup ${index}`;
    return chip;
  }

  function render(list) {
    box.hidden = list.length === 0;
    box.replaceChildren(...list.map((s) => {
      const row = document.createElement('section');
      row.className = 'station';
      row.dataset.station = s.name;
      const name = document.createElement('h2');
      name.className = 'station-name';
      name.textContent = s.name;
      const chain = document.createElement('p');
      chain.className = 'station-printers';
      (s.printers || []).forEach((p, i) => {
        if (i > 0) chain.append(document.createTextNode(s.mode === 'spread' ? ' + ' : ' → '));
        chain.append(printerChip(p, i));
      });
      const waiting = document.createElement('p');
      waiting.className = 'station-waiting';
      waiting.textContent = `${s.mode === 'spread' ? 'spread' : 'in order'} · ${s.waiting} waiting`;
      row.append(name, chain, waiting);
      return row;
    }));
  }

  let timer = 0;
  async function load() {
    timer = 0;
    try {
      const res = await fetch('v1/stations', { headers: headers(), cache: 'no-store' });
      if (!res.ok) return;
      const body = await res.json();
      render(Array.isArray(body.stations) ? body.stations : []);
    } catch (err) {
      // app.js tells of a lost agent; the next round tries again.
    }
  }
  function soon() {
    if (!timer) timer = setTimeout(load, 50);
  }
  document.addEventListener('orvan:printers', soon);
  setInterval(soon, 5000);
  load();
})();
