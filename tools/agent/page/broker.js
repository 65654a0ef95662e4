// The broker link (--mqtt), from /v1/health: a link that is not connected
// is a warning with its cause, since a shop whose link fails gets no jobs
// from the cloud and nothing else on the page would show it. Beside app.js,
// which owns the token form; a 401 here is left to it.
'use strict';

(() => {
  const POLL_MS = 5000;
  const el = document.getElementById('broker');
  if (!el) return;

  function headers() {
    const token = sessionStorage.getItem('orvan-agent-token') || '';
    return token ? { Authorization: 'Bearer ' + token } : {};
  }

  function timeWords(iso) {
    const t = Date.parse(iso || '');
    return Number.isNaN(t) ? '' : new Date(t).toLocaleTimeString();
  }

  function show(link) {
    const state = link && typeof link.state === 'string' ? link.state : 'off';
    el.dataset.broker = state;
    if (state === 'off' || state === 'connected') {
      el.hidden = true;
      el.textContent = '';
      return;
    }
    const since = timeWords(link.error_at);
    el.textContent = link.error
      ? `Not connected to the broker, so no jobs come from the cloud: ${link.error}` +
        (since ? ` (last tried ${since}; trying again)` : '')
      : 'Connecting to the broker…';
    el.hidden = false;
  }

  async function poll() {
    try {
      const res = await fetch('v1/health', { headers: headers(), cache: 'no-store' });
      if (res.ok) show((await res.json()).broker);
    } catch (err) {
      // The page's own connection line says when the agent is away.
    }
    setTimeout(poll, POLL_MS);
  }

  poll();
})();
