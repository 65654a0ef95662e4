// What the Node-driven tests share: waiting for a condition within a
// deadline, and finding the system's Chromium (never a downloaded one).
import fs from 'node:fs';
import path from 'node:path';

export const WAIT_MS = 20000;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls a condition, within a deadline; the last error it threw goes into
// the failure's message.
export async function until(what, check, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < end) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    await sleep(50);
  }
  throw new Error(`${what}: not within ${timeoutMs} ms${last ? ` (${last.message})` : ''}`);
}

// ORVAN_CHROMIUM, else chromium or chromium-browser on the PATH.
export function findChromium() {
  if (process.env.ORVAN_CHROMIUM) return process.env.ORVAN_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium on the PATH; set ORVAN_CHROMIUM');
}
