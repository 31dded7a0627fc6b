#!/usr/bin/env bash
# Checks the install rules and the Debian package of a configured and built build directory:
# `cmake --install` into a DESTDIR (the default prefix, and /usr for one component), then
# `cpack -G DEB` and the package's contents (dpkg-deb); where systemd-analyze exists, that the
# systemd unit verifies and its sandbox leaves an overall exposure of at most 2.0.
#   scripts/check-package.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

# The tree under $1 holds exactly pelorin, its unit naming prefix $2 and the example settings.
check_tree() {
  local root=$1 prefix=$2 unit files want
  [ -d "$root" ] || fail "nothing was installed into $root"
  files=$(cd "$root" && find . -type f | sort)
  want=$(printf '%s\n' ".$prefix/bin/pelorin" ".$prefix/lib/systemd/system/pelorin.service" \
    ".$prefix/share/doc/pelorin/pelorin.env.example" | sort)
  [ "$files" = "$want" ] || fail "$root holds"$'\n'"$files"$'\n'"instead of"$'\n'"$want"
  "$root$prefix/bin/pelorin" -version | grep -q '^    commit hash: ' ||
    fail "$root$prefix/bin/pelorin -version prints no version block"
  unit=$root$prefix/lib/systemd/system/pelorin.service
  for line in "ExecStart=$prefix/bin/pelorin -env" "EnvironmentFile=/etc/pelorin/env" \
              "KillSignal=SIGINT" "DynamicUser=yes" "NoNewPrivileges=yes" \
              "StateDirectory=pelorin" "ProtectSystem=strict" "CapabilityBoundingSet=" \
              "Restart=on-failure" "RestartSec=2"; do
    grep -qxF "$line" "$unit" || fail "$unit has no line $line"
  done
  if command -v systemd-analyze >/dev/null; then
    # Checked where the binary it names exists; systemd-analyze reports problems as text.
    sed "s|^ExecStart=$prefix/|ExecStart=$root$prefix/|" "$unit" >"$work/pelorin.service"
    local report
    report=$(systemd-analyze verify "$work/pelorin.service" 2>&1) || true
    [ -z "$report" ] || fail "systemd-analyze verify $unit: $report"
    # The sandbox: an overall exposure of at most 2.0 (the threshold counts tenths).
    report=$(systemd-analyze security --offline=yes --threshold=20 "$work/pelorin.service" 2>&1) ||
      fail "systemd-analyze security $unit: over 2.0 or failed:"$'\n'"$(grep -E '✗|Overall' <<<"$report")"
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
  fi
}
exposure=

if ! command -v systemd-analyze >/dev/null; then
  echo "check-package: systemd-analyze is missing (Debian package systemd): the unit is not verified and its exposure not measured"
fi

# Every setting pelorin reads is in the example settings file, commented out.
example=packaging/pelorin.env.example
while read -r v; do
  grep -qE "^#$v=" "$example" || fail "$example does not show $v (as a commented #$v=... line)"
done < <(grep -rhoE 'VOK_[A-Z0-9_]+' src/service/cfg | sort -u)
if grep -vE '^(#|$)' "$example"; then fail "$example sets the lines above; keep every line commented"; fi

# The hand-kept list of library packages (for machines without dpkg-shlibdeps) names the package
# of every shared library the binary needs.
listed=" $(sed -n 's/^set(PELORIN_DEB_LIBRARY_PACKAGES \(.*\))$/\1/p' cmake/packaging.cmake) "
while read -r soname; do
  path=$(ldd "$build/pelorin" | awk -v s="$soname" '$1 == s { print $3 }')
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null) ||
    fail "no Debian package holds $soname ($path), which $build/pelorin needs"
  owner=${owner%%:*}
  [[ $listed == *" $owner "* ]] ||
    fail "$build/pelorin needs $soname from $owner: add $owner to PELORIN_DEB_LIBRARY_PACKAGES in cmake/packaging.cmake"
done < <(objdump -p "$build/pelorin" | awk '$1 == "NEEDED" { print $2 }')

echo "== cmake --install $build (DESTDIR, default prefix /usr/local; /usr for --component pelorin)"
DESTDIR=$work/default cmake --install "$build" >/dev/null
check_tree "$work/default" /usr/local
DESTDIR=$work/usr cmake --install "$build" --prefix /usr --component pelorin >/dev/null
check_tree "$work/usr" /usr

echo "== cpack -G DEB ($build)"
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(find "$work/deb" -maxdepth 1 -name 'pelorin_*.deb')
[ -n "$deb" ] || fail "cpack made no pelorin_*.deb"
listing=$(dpkg-deb -c "$deb")
for path in ./usr/bin/pelorin ./usr/lib/systemd/system/pelorin.service \
            ./usr/share/doc/pelorin/pelorin.env.example; do
  grep -q " $path\$" <<<"$listing" || fail "$(basename "$deb") has no $path:"$'\n'"$listing"
done
depends=$(dpkg-deb -f "$deb" Depends)
for p in libc6 libcurl4 libstdc++6 ca-certificates; do
  [[ ", $depends," == *", $p "* || ", $depends," == *", $p,"* ]] ||
    fail "$(basename "$deb") does not depend on $p: $depends"
done
dpkg-deb -x "$deb" "$work/extracted"
check_tree "$work/extracted" /usr
echo "$(basename "$deb"): $(wc -c <"$deb") bytes; Depends: $depends"
[ -z "$exposure" ] || echo "pelorin.service: overall exposure $exposure (systemd-analyze security --offline=yes)"
