#!/usr/bin/env bash
# The Debian package (`cpack -G DEB`): its declared dependencies, its contents (programs, man pages,
# bash completion, units, the sysusers entry, the first-start set-up with its sample files), its
# units as systemd-analyze reads them, the console unit's exposure score, and the set-up script
# on an empty data directory.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
dir=$(mktemp -d /tmp/mvpackage-test-XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$dir/out" > "$dir/cpack.out" 2>&1 || { cat "$dir/cpack.out"; fail "cpack"; }
deb=$(ls "$dir"/out/*.deb)
[ -n "$deb" ] || fail "no package made"

fields=$(dpkg-deb -f "$deb" Package Depends Recommends)
grep -q "^Package: moravelsearch-console$" <<<"$fields" || fail "package name: $fields"
for dependency in libsmbclient libqt6widgets6 libstdc++6 "systemd | systemd-sysusers"; do
  grep -q "^Depends:.*$dependency" <<<"$fields" || fail "no dependency on $dependency: $fields"
done
grep -q "^Recommends:.*fonts-nanum" <<<"$fields" || fail "no Hangul font recommended: $fields"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$dir/contents"
for path in /usr/bin/mvconsole /usr/bin/mvcrawl /usr/bin/mvctl /usr/bin/mvmap /usr/bin/mvdump /usr/bin/mvsearch /usr/bin/mvsearchd \
            /usr/share/man/man1/mvconsole.1.gz /usr/share/man/man1/mvctl.1.gz /usr/share/man/man1/mvmap.1.gz \
            /usr/share/man/man1/mvdump.1.gz /usr/share/man/man1/mvsearch.1.gz /usr/share/man/man1/mvsearchd.1.gz \
            /usr/share/man/man1/mvcrawl.1.gz \
            /usr/share/bash-completion/completions/mvctl /usr/share/bash-completion/completions/mvmap \
            /usr/lib/systemd/system/mvconsole.service /usr/lib/systemd/system/mvsearchd.service \
            /usr/lib/systemd/system/mvmaintain.service /usr/lib/systemd/system/mvmaintain.timer \
            /usr/lib/sysusers.d/moravel.conf /usr/libexec/moravel/mvconsole-setup \
            /usr/share/moravel/moravel.ini /usr/share/moravel/SearchTemplate.html \
            /usr/share/doc/moravelsearch-console/README.md; do
  grep -qxF "$path" "$dir/contents" || fail "the package lacks $path"
done
dpkg-deb -I "$deb" postinst | grep -q "systemd-sysusers" || fail "postinst does not make the user"

root=$dir/root
dpkg-deb -x "$deb" "$root"
units=$root/usr/lib/systemd/system
console=$units/mvconsole.service
for line in "User=moravel" "StateDirectory=moravel" "WorkingDirectory=/var/lib/moravel" "ExecStart=/usr/bin/mvconsole --headless" \
            "AmbientCapabilities=CAP_NET_RAW" "CapabilityBoundingSet=CAP_NET_RAW" "ProtectSystem=strict" \
            "ProtectHome=yes" "PrivateTmp=yes" "UMask=0027"; do
  grep -qxF "$line" "$console" || fail "the console unit lacks '$line'"
done
grep -qxF "ExecStart=/usr/bin/mvctl -d /var/lib/moravel maintain --wait --timeout 7200" "$units/mvmaintain.service" ||
  fail "the maintenance unit does not wait for the run"
grep -q -E "@[A-Z_]+@" "$units"/*.service && fail "a unit has an unreplaced placeholder: $(grep -H -E "@[A-Z_]+@" "$units"/*.service)"

# The units as systemd reads them: the only complaint allowed is that the package's programs are
# not installed on this machine.
for unit in mvconsole.service mvsearchd.service mvmaintain.service mvmaintain.timer; do
  report=$(systemd-analyze verify --man=no "$units/$unit" 2>&1 | grep -v -E "Command /usr/(bin|libexec/moravel)/[a-z-]+ is not executable" || true)
  [ -z "$report" ] || fail "systemd-analyze verify $unit: $report"
done
exposure=$(systemd-analyze security --offline=true "$console" 2>&1 | sed -n 's/.*Overall exposure level for mvconsole.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no exposure level: $(systemd-analyze security --offline=true "$console" 2>&1 | tail -3)"
awk -v e="$exposure" 'BEGIN { exit !(e < 4.0) }' || fail "the console unit's exposure is $exposure, not below 4"
echo "console unit exposure: $exposure"

# The first start's set-up: folders and samples made, an operator's files never replaced.
data=$dir/data
mkdir -p "$data"
"$root/usr/libexec/moravel/mvconsole-setup" "$data" "$root/usr/share/moravel" 2> "$dir/setup.err"
for path in data/search temp/index; do [ -d "$data/$path" ] || fail "set-up made no $path"; done
cmp -s "$data/moravel.ini" "$root/usr/share/moravel/moravel.ini" || fail "no sample moravel.ini"
grep -q "<!-- results -->" "$data/data/SearchTemplate.html" || fail "no sample template"
grep -q "mvmap -d $data" "$dir/setup.err" || fail "the set-up does not say how to make the map: $(cat "$dir/setup.err")"
echo "IndexRefresh=1" > "$data/moravel.ini"
"$root/usr/libexec/moravel/mvconsole-setup" "$data" "$root/usr/share/moravel" 2>/dev/null
[ "$(cat "$data/moravel.ini")" = "IndexRefresh=1" ] || fail "the set-up replaced the operator's moravel.ini"

# The sample moravel.ini is one the console accepts, and the completion loads.
"$root/usr/bin/mvmap" -d "$data" add 127.0.0.1 >/dev/null
cp "$root/usr/share/moravel/moravel.ini" "$data/moravel.ini"
"$root/usr/bin/mvmap" -d "$data" list 2>&1 | grep -q "warning\|refused\|not a plain" && fail "the sample moravel.ini is refused"
bash -c "source '$root/usr/share/bash-completion/completions/mvctl'; complete -p mvctl" >/dev/null ||
  fail "the bash completion does not load"
man -l "$root/usr/share/man/man1/mvctl.1.gz" 2>/dev/null | grep -q "Exit status" || zcat "$root/usr/share/man/man1/mvctl.1.gz" | grep -q "Exit status" ||
  fail "the man page has no exit statuses"
echo "package ok: $(basename "$deb")"
