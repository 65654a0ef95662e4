#!/usr/bin/env bash
# Packs the client with npm pack into the build folder, as a shop's
# developer would get it, and checks what the package holds and that it
# loads in Node by its name.
#
#   pack.sh SOURCE_DIR OUT_DIR VERSION
set -euo pipefail
src=$(realpath "$1")
out=$(realpath -m "$2")
version=$3
mkdir -p "$out"
work=$(mktemp -d "$out/pack.XXXXXX")
trap 'rm -rf "$work"' EXIT
# npm's cache for these runs stays in the scratch folder.
name=$(cd "$src" && npm pack --pack-destination "$out" --cache "$work/cache" --loglevel=error --json |
  node -e 'let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => console.log(JSON.parse(t)[0].filename))')
tarball=$out/$name
# The package's version is the project's.
if [ "$name" != "orvan-agent-client-$version.tgz" ]; then
  echo "pack: made $name; bindings/js/package.json should say version $version" >&2
  exit 1
fi
echo "pack: $tarball"
want=$'package/README.md\npackage/agent-client.d.ts\npackage/agent-client.js\npackage/package.json'
got=$(tar -tzf "$tarball" | sort)
if [ "$got" != "$want" ]; then
  printf 'pack: the package holds\n%s\nnot\n%s\n' "$got" "$want" >&2
  exit 1
fi
# Installed into a project of its own, imported by the package's name.
mkdir -p "$work/app"
(cd "$work/app" && echo '{"name": "till", "private": true, "type": "module"}' > package.json &&
  npm install --offline --no-audit --no-fund --ignore-scripts --cache "$work/cache" --loglevel=error "$tarball" >/dev/null)
(cd "$work/app" && node --input-type=module -e '
  import { AgentClient, createClient, AgentUnreachable, PermissionNeeded, Refused, Held, Timeout } from "orvan-agent-client";
  const c = createClient({ url: "http://127.0.0.1:8631" });
  if (!(c instanceof AgentClient) || c.timeout !== 30000) throw new Error("createClient");
  for (const E of [AgentUnreachable, PermissionNeeded, Refused, Held, Timeout])
    if (new E("x", {}).name !== E.name) throw new Error(E.name);
  console.log("pack: imported by its name");')
