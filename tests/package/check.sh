#!/usr/bin/env bash
# Builds the Debian package (scripts/package) and checks it as a user gets it:
#   - dpkg-deb -c lists exactly the programs, the manual pages, the completion
#     and the documents;
#   - Depends names libcurl, which is loaded with dlopen and so found by no scan;
#   - lintian reports no error;
#   - as root: dpkg -i installs it; the four systemd units are installed,
#     none enabled, and `systemd-analyze verify` finds nothing wrong in them
#     (where systemd-analyze is installed); `ostrelmgr version` runs from PATH and
#     prints the package's version; `man -w` finds both pages; the completion
#     that bash-completion loads offers MputArchive for "ostrelmgr Mpu"; and
#     dpkg -r removes every file it brought.
# The install part needs root (CI runs as root on a throw-away machine); it is
# skipped, saying so, for other users and where ostrelmgr is installed already
# (this check would remove it).
#   tests/package/check.sh
set -uo pipefail
cd "$(dirname "$0")/../.."

pass=0 fail=0
ok() { pass=$((pass + 1)); echo "ok   $*"; }
bad() { fail=$((fail + 1)); echo "FAIL $*"; }
finish() {
  echo "package: $pass passed, $fail failed"
  ((fail == 0))
  exit
}

log=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -rf "$log" "$tmp"' EXIT
if ! scripts/package >"$log" 2>&1; then
  tail -40 "$log"
  bad "scripts/package failed"
  finish
fi
deb=$(tail -1 "$log")
ok "scripts/package made $deb"
version=$(dpkg-deb -f "$deb" Version)

# The files, exactly: anything more (a test, a library) is a packaging fault.
units="ostrelmgr-backup@.service
ostrelmgr-backup@.timer
ostrelmgr-sync@.service
ostrelmgr-sync@.timer"
want="$(sed 's|^|./lib/systemd/system/|' <<<"$units")
./usr/bin/ostrelemu
./usr/bin/ostrelmgr
./usr/share/bash-completion/completions/ostrelmgr
./usr/share/doc/ostrelmgr/README.md
./usr/share/doc/ostrelmgr/changelog.gz
./usr/share/doc/ostrelmgr/copyright
./usr/share/doc/ostrelmgr/examples/NAME.env
./usr/share/man/man1/ostrelemu.1.gz
./usr/share/man/man1/ostrelmgr.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
if [[ $files == "$want" ]]; then ok "dpkg-deb -c lists the 13 files"; else
  bad "dpkg-deb -c lists:"$'\n'"$files"$'\n'"instead of:"$'\n'"$want"; fi

depends=$(dpkg-deb -f "$deb" Depends)
if [[ $depends =~ (^|, )libcurl4[a-z0-9]*\ \(\>=\ 7\.80\) ]]; then ok "Depends names libcurl: $depends"
else bad "Depends lacks libcurl4 (>= 7.80): $depends"; fi

changelog=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [[ $changelog == "$version" ]]; then ok "packaging/changelog's entry is $version"
else bad "packaging/changelog's last entry is $changelog, the package $version"; fi

lintian_out=$(lintian --pedantic --display-info "$deb" 2>&1 | grep -v 'running with root privileges')
lintian_errors=$(grep -c '^E:' <<<"$lintian_out")
printf '%s\n' "$lintian_out" | sed 's/^/  lintian: /'
if ((lintian_errors == 0)); then ok "lintian: no error ($(grep -c '^W:' <<<"$lintian_out") warnings)"
else bad "lintian: $lintian_errors errors"; fi

if [[ $(id -u) -ne 0 ]]; then
  echo "skip install, run, man and removal checks: dpkg -i needs root"
  finish
fi
if dpkg-query -W -f='${Status}' ostrelmgr 2>/dev/null | grep -q 'ok installed'; then
  echo "skip install, run, man and removal checks: ostrelmgr is installed on this machine already"
  finish
fi

if ! dpkg -i "$deb" >"$log" 2>&1; then
  cat "$log"
  bad "dpkg -i $deb"
  dpkg -r ostrelmgr >/dev/null 2>&1
  finish
fi
ok "dpkg -i"

# Run from PATH as a user's shell would: nothing from the build on it.
cat >"$tmp/config.cfg" <<'CFG'
{"public_key": "p", "private_key": "s", "api_host": "127.0.0.1:9", "proxy_host": "127.0.0.1:9"}
CFG
chmod 600 "$tmp/config.cfg"  # it holds a private key: a readable one is warned about
ran=$(cd "$tmp" && env -i HOME="$tmp" PATH=/usr/local/bin:/usr/bin:/bin ostrelmgr version 2>&1)
where=$(env -i PATH=/usr/local/bin:/usr/bin:/bin bash -c 'type -P ostrelmgr')
if [[ $where == /usr/bin/ostrelmgr && $ran == "ostrelmgr version $version "* ]]; then
  ok "ostrelmgr version from PATH ($where): $ran"
else bad "ostrelmgr version from PATH ($where): $ran"; fi

for page in ostrelmgr ostrelemu; do
  found=$(man -w "$page" 2>&1)
  if [[ $found == "/usr/share/man/man1/$page.1.gz" ]]; then ok "man -w $page: $found"
  else bad "man -w $page: $found"; fi
done
# a minimal image may tell dpkg to drop manual pages on install
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo "note: /etc/dpkg/dpkg.cfg.d/ excludes /usr/share/man, so dpkg -i installs no manual page"
fi
if MANWIDTH=80 MANPAGER=cat man ostrelmgr 2>&1 | grep -q '^EXIT STATUS'; then ok "man ostrelmgr shows the page"
else bad "man ostrelmgr shows no EXIT STATUS section"; fi

# The timers: installed, enabled by nobody, and sound as systemd reads them
# (verify needs the installed program and manual page, which the units name).
missing_units=()
for u in $units; do [[ -f /lib/systemd/system/$u ]] || missing_units+=("$u"); done
if ((${#missing_units[@]} == 0)); then ok "the 4 units are in /lib/systemd/system"
else bad "units missing from /lib/systemd/system: ${missing_units[*]}"; fi
enabled=$(find /etc/systemd/system -name 'ostrelmgr-*' 2>/dev/null)
if [[ -z $enabled ]]; then ok "no unit is enabled by the installation"
else bad "enabled by the installation: $enabled"; fi
if command -v systemd-analyze >/dev/null; then
  for u in $units; do
    if out=$(systemd-analyze verify "/lib/systemd/system/$u" 2>&1) && [[ -z $out ]]; then
      ok "systemd-analyze verify $u"
    else bad "systemd-analyze verify $u:"$'\n'"$out"; fi
  done
else
  echo "skip systemd-analyze verify: systemd-analyze is not installed (package systemd)"
fi

if out=$(bash tests/package/completion.sh --loader 2>&1); then
  ok "installed completion, loaded by bash-completion: ${out##*$'\n'}"
else bad "installed completion, loaded by bash-completion:"$'\n'"$out"; fi

if dpkg -r ostrelmgr >"$log" 2>&1; then ok "dpkg -r"; else cat "$log"; bad "dpkg -r"; fi
left=()
for f in $files; do [[ -e ${f#.} ]] && left+=("${f#.}"); done
[[ -e /usr/share/doc/ostrelmgr ]] && left+=(/usr/share/doc/ostrelmgr)
if ((${#left[@]} == 0)); then ok "dpkg -r removed every file"
else bad "left after dpkg -r: ${left[*]}"; fi

finish
