#!/usr/bin/env bash
# Installs puppeteer-core from this folder's lock file into DEST (a build
# folder, never the source tree). Test runs side by side share DEST: one
# installs under the lock while the others wait, and a finished install is
# kept until the lock file changes.
#
#   install_puppeteer.sh SOURCE_DIR DEST
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
exec 9>"$dest/.install-lock"
flock -w 600 9 || { echo "install_puppeteer: $dest stayed locked for 10 minutes" >&2; exit 1; }
marker=$dest/node_modules/.installed-lock
if cmp -s "$src/package-lock.json" "$marker" 2>/dev/null; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
# No install scripts and no browser download: the test drives the system's
# Chromium, and nothing else may reach out for one.
if ! (cd "$dest" && PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 \
      npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >"$dest/npm.log" 2>&1; then
  cat "$dest/npm.log" >&2
  echo "install_puppeteer: npm ci failed in $dest" >&2
  exit 1
fi
cp "$src/package-lock.json" "$marker"
