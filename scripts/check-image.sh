#!/usr/bin/env bash
# Builds the container image (Containerfile) and smoke-tests it, where podman can run here:
#   - a Debian 12 base made with `debootstrap --variant=minbase bookworm` from the mirror apt
#     uses, slimmed as Debian's slim images are and imported with `podman import` (kept in the
#     build folder between runs, so no registry is needed);
#   - `podman build` of the Containerfile on that base;
#   - the image's settings (user, port, volume, stop signal, health check, labels, no VOK_
#     default) and its size;
#   - `-version` prints the version block;
#   - on the host network, against the development homeserver of the build folder: an alert
#     posted to the container's port is answered 200 and reaches the homeserver, the state goes
#     to a SQLite file in a volume, the health check passes, and the stop (STOPSIGNAL SIGINT)
#     ends it with exit 0 after a logout.
# Where podman cannot run (not installed, not root, no mirror, a runtime that fails) it prints
# one line saying that the image check was skipped and why, and succeeds.
#   scripts/check-image.sh [build folder with pelorin-devhomeserver, default build]
#   (PELORIN_IMAGE_JOBS=N: the image build's parallel compile jobs, default every CPU)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
work=$build/image           # podman's storage, the base's root file system, logs
base=localhost/pelorin-base:bookworm
image=localhost/pelorin:check
name=pelorin-check-$$
volume=pelorin-check-state-$$
start=$SECONDS

skip() {
  echo "== container image: skipped: $*"
  exit 0
}
fail() {
  echo "check-image: $*" >&2
  exit 1
}

for tool in podman debootstrap runc; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh --test installs it)"
done
[ "$(id -u)" = 0 ] || skip "debootstrap and this podman set-up need root"
cmp -s .containerignore .dockerignore || fail ".containerignore and .dockerignore differ (docker reads the second)"
[ -x "$build/pelorin-devhomeserver" ] || fail "$build/pelorin-devhomeserver is missing (build it first)"

# Storage, run state and runtime of this check only, inside the build folder. crun cannot set the
# limits inside some sandboxes, so runc, and limits below the caller's hard ones.
mkdir -p "$work"
pm() {
  podman --root "$work/storage" --runroot "$work/run" --runtime runc --storage-driver overlay \
    --cgroup-manager cgroupfs --events-backend file "$@"
}
nofile=$(ulimit -Hn)
[ "$nofile" = unlimited ] && nofile=65536
[ "$nofile" -gt 65536 ] && nofile=65536
limits=(--ulimit "nofile=$nofile:$nofile" --ulimit nproc=32768:32768)

hs_pid=
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  pm rm -f -t 0 "$name" >/dev/null 2>&1 || true
  pm volume rm -f "$volume" >/dev/null 2>&1 || true
  [ -z "$hs_pid" ] || kill "$hs_pid" 2>/dev/null || true
}
trap cleanup EXIT

# The mirror of Debian's main archive that apt uses: the first bookworm source, one-line
# (sources.list) or deb822 (*.sources) format.
mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       if ($(i + 1) == "bookworm") { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && uris != "") { split(uris, u, " "); print u[1]; found = 1 }
                            types = suites = uris = "" }
         /^[ \t]*$/ { flush(); if (found) exit; next }
         /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
         /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
         /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
         END { if (!found) flush() }' "$f"
  done
}

# The base: imported once into this storage; its root file system is kept as a tar file so that
# a cleared storage imports it again without a new debootstrap.
if ! pm image exists "$base" 2>/dev/null; then
  if [ ! -s "$work/base-bookworm.tar" ]; then
    url=$(mirror)
    url=${url%%$'\n'*}
    [ -n "$url" ] || skip "no bookworm mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/"
    echo "== container image: a Debian 12 base from $url (debootstrap --variant=minbase bookworm)"
    root=$work/rootfs
    rm -rf "$root"
    debootstrap --variant=minbase bookworm "$root" "$url" >"$work/debootstrap.log" 2>&1 ||
      skip "debootstrap from $url failed: $(tail -1 "$work/debootstrap.log")"
    # As Debian's slim images: no package caches, lists or documentation, and none installed later.
    rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/* \
      "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/locale/* "$root"/usr/share/info/*
    cat >"$root/etc/dpkg/dpkg.cfg.d/slim" <<'CFG'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/locale/*
path-exclude /usr/share/info/*
CFG
    tar -C "$root" -cf "$work/base-bookworm.tar.part" .
    mv "$work/base-bookworm.tar.part" "$work/base-bookworm.tar"
    rm -rf "$root"
  fi
  pm import -q "$work/base-bookworm.tar" "$base" >/dev/null ||
    skip "podman cannot import an image here (podman import failed)"
fi
probe=$(pm run --rm "${limits[@]}" --network none --no-healthcheck "$base" true 2>&1) ||
  skip "podman cannot run a container here: $(tail -1 <<<"$probe")"

echo "== container image: podman build (Containerfile, base $base)"
revision=$(git rev-parse HEAD 2>/dev/null || true)
# PELORIN_IMAGE_JOBS: the build's parallel compile jobs (default: every CPU).
build_args=(--format docker --build-arg "BASE=$base" --build-arg "REVISION=$revision"
            --build-arg "JOBS=${PELORIN_IMAGE_JOBS:-}" "${limits[@]}")
# The build packages' stage is tagged, so that removing the untagged images of earlier builds
# keeps it cached.
pm build "${build_args[@]}" --target build-deps -t localhost/pelorin-build-deps:check \
  -f Containerfile . >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; fail "podman build --target build-deps failed (log: $work/build.log)"; }
pm build "${build_args[@]}" -t "$image" -f Containerfile . >>"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; fail "podman build failed (log: $work/build.log)"; }
pm image prune -f >/dev/null

# The image's settings.
inspect() { pm image inspect --format "$1" "$image"; }
version=$(sed -n 's/^project(pelorin VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
want() { [ "$2" = "$3" ] || fail "the image's $1 is '$2', not '$3'"; }
want user "$(inspect '{{.Config.User}}')" 10001:10001
# shellcheck disable=SC2016  # Go templates
want "exposed ports" "$(inspect '{{range $p, $_ := .Config.ExposedPorts}}{{$p}} {{end}}')" "6000/tcp "
# shellcheck disable=SC2016
want volumes "$(inspect '{{range $v, $_ := .Config.Volumes}}{{$v}} {{end}}')" "/var/lib/pelorin "
want "stop signal" "$(inspect '{{.Config.StopSignal}}')" SIGINT
want entrypoint "$(inspect '{{json .Config.Entrypoint}}')" '["/usr/bin/pelorin"]'
want command "$(inspect '{{json .Config.Cmd}}')" '["-env"]'
want "health check" "$(inspect '{{json .Config.Healthcheck.Test}}')" '["CMD","/usr/lib/pelorin/healthcheck"]'
want "version label" "$(inspect '{{index .Config.Labels "org.opencontainers.image.version"}}')" "$version"
want "revision label" "$(inspect '{{index .Config.Labels "org.opencontainers.image.revision"}}')" "$revision"
for label in source licenses; do
  inspect "{{json .Config.Labels}}" | grep -q "\"org.opencontainers.image.$label\":" ||
    fail "the image has no label org.opencontainers.image.$label"
done
if inspect '{{json .Config.Env}}' | grep -q VOK_; then
  fail "the image sets pelorin settings: $(inspect '{{json .Config.Env}}')"
fi
# A container that only runs a command: no health check timer (podman would ask systemd for one).
once() { pm run --rm "${limits[@]}" --network none --no-healthcheck "$@"; }
inside=$(once --entrypoint /bin/sh "$image" -c 'id -u; id -g; stat -c %u:%a /var/lib/pelorin')
want "user, group and state folder" "$(tr '\n' ' ' <<<"$inside")" "10001 10001 10001:700 "
apt_files=$(once --user 0 --entrypoint /usr/bin/find "$image" /var/lib/apt/lists /var/cache/apt \
  -type f ! -name lock)
[ -z "$apt_files" ] || fail "the image keeps apt's lists or caches: $apt_files"
size=$(inspect '{{.Size}}')

# -version: the version block, with the commit of a checkout (a work tree of another checkout
# has no .git folder of its own, and its image reads 40 zeros).
out=$(once "$image" -version) || fail "pelorin -version in the image failed: $out"
out=${out//$'\r'/}  # the block's lines end in CR LF
[ "$(head -1 <<<"$out")" = "$version" ] || fail "-version in the image printed: $out"
grep -qE '^    commit hash: [0-9a-f]{40}$' <<<"$out" || fail "-version in the image printed: $out"
if [ -d .git ] && [ -n "$revision" ]; then
  grep -qx "    commit hash: $revision" <<<"$out" || fail "-version in the image names another commit: $out"
fi

# The smoke run: pelorin in the container, the development homeserver on the host's loopback.
"$build/pelorin-devhomeserver" --port 0 --user check --password check-password --quiet \
  >"$work/hs.out" 2>&1 &
hs_pid=$!
hs_port=
for _ in $(seq 400); do
  hs_port=$(sed -n 's|^devhomeserver listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/hs.out")
  [ -n "$hs_port" ] && break
  kill -0 "$hs_pid" 2>/dev/null || fail "the development homeserver did not start: $(cat "$work/hs.out")"
  sleep 0.05
done
[ -n "$hs_port" ] || fail "the development homeserver did not start within 20 s"
hs=http://127.0.0.1:$hs_port
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
running() { [ "$(pm inspect --format '{{.State.Running}}' "$name" 2>/dev/null)" = true ]; }
export VOK_MATRIX_PASSWORD=check-password  # passed on by name: no secret on podman's command line
# A port that was free a moment ago; should another program take it before pelorin binds it,
# pelorin ends at once ("address already in use") and the next one is tried.
port=
for _ in 1 2 3 4 5; do
  port=$(free_port)
  pm rm -f -t 0 "$name" >/dev/null 2>&1 || true
  pm run -d --name "$name" "${limits[@]}" --network host --no-healthcheck \
    -v "$volume:/var/lib/pelorin" -e VOK_MATRIX_USER=check -e VOK_MATRIX_PASSWORD \
    -e "VOK_MATRIX_HOMESERVER=$hs" -e VOK_SERVER_HOST=127.0.0.1 -e "VOK_SERVER_PORT=$port" \
    -e VOK_STATE_URL=sqlite:/var/lib/pelorin/state.db "$image" >/dev/null
  for _ in $(seq 400); do
    listens "$port" && break 2
    running || break
    sleep 0.05
  done
  logs=$(pm logs "$name" 2>&1)
  running && fail "pelorin in the container does not listen on port $port after 20 s: $(tail -5 <<<"$logs")"
  grep -q 'already in use' <<<"$logs" || fail "pelorin in the container ended: $(tail -5 <<<"$logs")"
done
if ! running || ! listens "$port"; then
  fail "pelorin in the container does not listen on port $port: $(pm logs "$name" 2>&1 | tail -5)"
fi

status=$(curl -s -o "$work/answer" -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
  --data-binary @tests/fixtures/grafana-legacy-alerting.json \
  "http://127.0.0.1:$port/api/v0/forward?roomId=%21check:localhost") || true
[ "$status" = 200 ] || fail "the alert was answered $status: $(cat "$work/answer" 2>/dev/null)"
events=$(curl -s --max-time 5 "$hs/_dev/events")
python3 - "$events" <<'PY' || fail "the homeserver did not get the alert: $events"
import json, sys
events = json.loads(sys.argv[1]).get("!check:localhost", [])
sys.exit(0 if len(events) == 1 and "ALERT" in events[0]["content"].get("body", "") else 1)
PY
pm exec "$name" test -s /var/lib/pelorin/state.db || fail "no SQLite file in the volume"
# The health check's command (the image names it, see above), run as podman would; podman's own
# timer for it needs systemd, hence --no-healthcheck. On a port nothing listens on it fails.
pm exec "$name" /usr/lib/pelorin/healthcheck || fail "the health check failed on a running pelorin"
if pm exec -e VOK_SERVER_PORT=$((port == 65535 ? 1000 : port + 1)) "$name" /usr/lib/pelorin/healthcheck \
  2>/dev/null; then
  fail "the health check passed on a port nothing listens on"
fi

pm stop -t 15 "$name" >/dev/null
code=$(pm inspect --format '{{.State.ExitCode}}' "$name")
logs=$(pm logs "$name" 2>&1)
[ "$code" = 0 ] || fail "pelorin in the container stopped with status $code: $(tail -5 <<<"$logs")"
stats=$(curl -s --max-time 5 "$hs/_dev/stats")
[[ $stats == *'"logins":1,'* && $stats == *'"logouts":1,'* ]] ||
  fail "the stop did not log out (homeserver: $stats; pelorin: $(tail -3 <<<"$logs"))"

echo "== container image: $image, $((size / 1000000)) MB ($size bytes), checked in $((SECONDS - start)) s"
