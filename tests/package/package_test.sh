#!/usr/bin/env bash
# Builds the Debian packages from the build tree, installs them with dpkg,
# runs the installed unzipper, publish-package, proctor-sim and AutoUpdate
# (offscreen, as an exam account) against a server on 127.0.0.1, then once
# more through the swarm (publish-package --torrent, seed-package, the
# sharer after launch), posts a report to room-status, gives the program
# folder to another group with dpkg-reconfigure, removes and purges them and
# checks what is left. Runs only with CI set or UNZ_PACKAGE_TEST=1, as root;
# exits 77 (skipped) otherwise, or when the machine is not ours to change.
#   package_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
PACKAGES=(autoupdate unzipper autoupdate-proctor)
PROGRAM_DIR=/opt/autoupdate
# Answered through debconf as an administrator preseeds it; made by postinst.
GROUP=autoupdate-pkgtest
# The group dpkg-reconfigure gives the folder to afterwards.
GROUP2=autoupdate-pkgtest2

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

[[ -n ${CI:-} || -n ${UNZ_PACKAGE_TEST:-} ]] ||
  skip "installs Debian packages on this machine: only with CI set or UNZ_PACKAGE_TEST=1"
[[ $(id -u) -eq 0 ]] || skip "installing packages needs root"
command -v dpkg >/dev/null && command -v cpack >/dev/null || skip "needs dpkg and cpack"

# Worktrees on one machine run this at the same time: one at a time.
lockdir=/run/lock
[[ -d $lockdir ]] || lockdir=/tmp
exec 9>"$lockdir/autoupdate-package-test.lock"
flock -w 300 9 || skip "another package test held the machine for 5 minutes"

installed_state() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }
for p in "${PACKAGES[@]}"; do
  state=$(installed_state "$p")
  [[ -z $state || $state == not-installed ]] || skip "$p is on this machine ($state): not ours to replace"
done
[[ ! -e $PROGRAM_DIR ]] || skip "$PROGRAM_DIR exists: not ours to replace"
group_existed=0
getent group "$GROUP" >/dev/null && group_existed=1
group2_existed=0
getent group "$GROUP2" >/dev/null && group2_existed=1

work=$(mktemp -d)
chmod 755 "$work"
pids=()
# The sharers the installed updater started, by their ids.
sharers() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == "$PROGRAM_DIR/AutoUpdateShare" ]] && basename "$(dirname "$exe")"
  done
  return 0
}
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -e $PROGRAM_DIR/AutoUpdateShare ]] && for pid in $(sharers); do kill "$pid" 2>/dev/null || true; done
  for p in "${PACKAGES[@]}"; do
    state=$(installed_state "$p")
    [[ -z $state || $state == not-installed ]] || locked_run dpkg --purge "$p" >/dev/null 2>&1 || true
  done
  locked_run sh -c 'echo PURGE | debconf-communicate autoupdate' >/dev/null 2>&1 || true
  if [[ $group_existed -eq 0 ]] && getent group "$GROUP" >/dev/null; then groupdel "$GROUP"; fi
  if [[ $group2_existed -eq 0 ]] && getent group "$GROUP2" >/dev/null; then groupdel "$GROUP2"; fi
  rm -f /etc/systemd/system/multi-user.target.wants/{seed-package,room-status}.service
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap "exit 143" TERM INT HUP

# A command of dpkg or debconf, waiting up to two minutes while another
# process holds their lock.
locked_run() {
  local deadline=$((SECONDS + 120)) out
  while true; do
    if out=$(DEBIAN_FRONTEND=noninteractive "$@" 2>&1); then return 0; fi
    if grep -qi 'lock' <<<"$out"; then
      (( SECONDS < deadline )) || skip "dpkg or debconf stayed busy for two minutes"
      sleep 2
      continue
    fi
    echo "$out" >&2
    return 1
  done
}

echo "== building the packages"
(cd "$BUILD" && cpack -B "$work/debs" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=()
for p in "${PACKAGES[@]}"; do
  debs+=("$(ls "$work"/debs/"${p}"_*.deb)")
done
if command -v lintian >/dev/null; then
  # Errors and warnings fail; the remaining information tags are explained in docs/.
  check "lintian finds no error or warning" lintian --fail-on error,warning "${debs[@]}"
fi
for deb in "${debs[@]}"; do
  unpacked="$work/unpacked/$(basename "$deb")"
  mkdir -p "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  check "$(basename "$deb") is stripped" bash -c "! find '$unpacked' -type f -exec file {} + | grep -q 'not stripped'"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >>"$work/files"
done

# cmake --install puts the same files in place, and the settings file that
# postinst would copy.
DESTDIR="$work/stage" cmake --install "$BUILD" --prefix /usr >/dev/null
(cd "$work/stage" && find . ! -type d | sed 's|^\.||' | sort) >"$work/installed"
expected=$( (grep -v '/$' "$work/files"; echo "$PROGRAM_DIR/AutoUpdateCfg.ini") | sort)
check "cmake --install installs what the packages hold" diff -u <(echo "$expected") "$work/installed"

echo "== installing"
echo "autoupdate autoupdate/group string $GROUP" >"$work/preseed"
locked_run debconf-set-selections "$work/preseed" || fail "preseeding"
locked_run dpkg -i "${debs[@]}" || fail "dpkg -i"
check "the program folder belongs to the preseeded group, setgid" test "$(stat -c '%G %a' "$PROGRAM_DIR")" = "$GROUP 2775"
check "the default settings lie beside the program" cmp -s "$PROGRAM_DIR/AutoUpdateCfg.ini" /usr/share/autoupdate/AutoUpdateCfg.ini
check "the settings are writable by the group" test "$(stat -c '%G %a' "$PROGRAM_DIR/AutoUpdateCfg.ini")" = "$GROUP 664"
check "the autostart entry starts the installed program" grep -qx "Exec=$PROGRAM_DIR/AutoUpdate" /etc/xdg/autostart/autoupdate.desktop
check "the autostart entry is skipped once the program is gone" \
  grep -qx "TryExec=$PROGRAM_DIR/AutoUpdate" /etc/xdg/autostart/autoupdate.desktop
for page in unzipper publish-package sign-package proctor-sim make-torrent seed-package room-status AutoUpdate; do
  check "manual page of $page has a synopsis" bash -c "zcat '/usr/share/man/man1/$page.1.gz' | grep -q '^\.SH SYNOPSIS'"
done
if command -v man >/dev/null; then
  # Each example is a command line of its own, as written in the help.
  for page in publish-package unzipper seed-package room-status; do
    rendered=$(MANWIDTH=200 man -l "/usr/share/man/man1/$page.1.gz" 2>/dev/null |
      sed -n '/^EXAMPLES/,/^[A-Z]/p' | grep -c "^ *$page " || true)
    check "the examples of $page are one a line" test "$rendered" -ge 2
  done
fi
unit=/lib/systemd/system/seed-package.service
room_unit=/lib/systemd/system/room-status.service
check "the seeding service's unit starts the installed program" \
  grep -qx 'ExecStart=/usr/bin/seed-package run --dir ${SEED_PACKAGE_DIR}' "$unit"
check "the room's unit starts the installed program" grep -q '^ExecStart=/usr/bin/room-status serve ' "$room_unit"
if command -v systemd-analyze >/dev/null; then
  check "systemd finds the units sound" systemd-analyze verify --man=no "$unit" "$room_unit"
fi
check "the sharer lies beside the updater" test -x "$PROGRAM_DIR/AutoUpdateShare"

echo "== publishing with the installed tools"
mkdir -p "$work/ExamClient/data" "$work/www"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" > "$(dirname "$0")/args.txt"\n' >"$work/ExamClient/client.sh"
echo "the paper" >"$work/ExamClient/data/paper.txt"
check "publish-package publishes the client tree" publish-package --exe client.sh "$work/ExamClient" "$work/www"
zipname=$(sed -n 's/^zip=//p' "$work/www/upgrade.ini")
check "unzipper lists the package" bash -c "unzipper list '$work/www/$zipname' | grep -q 'data/paper.txt'"
check "unzipper tests the package" unzipper test -q "$work/www/$zipname"

proctor-sim --bind 127.0.0.1 "$work/www" >"$work/url" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/url ]] && break; sleep 0.1; done
url=$(head -1 "$work/url")
check "proctor-sim serves on 127.0.0.1" test "${url#http://127.0.0.1:}" != "$url"

echo "== the installed updater, as an exam account in the group"
mkdir -p "$work/home" "$work/run" "$work/tmp"
chown nobody "$work/home" "$work/run" "$work/tmp"
chmod 700 "$work/run"
# An exam account: nobody, with the supplementary groups given after it.
exam_account=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
  QT_QPA_PLATFORM=offscreen setpriv --reuid=nobody --regid=nogroup)
check "AutoUpdate updates and starts the client" bash -c 'cd / && "$@"' - \
  "${exam_account[@]}" --groups="$GROUP" timeout 60 "$PROGRAM_DIR/AutoUpdate" "${url}upgrade.ini" -n 127.0.0.1:3398
for _ in $(seq 50); do [[ -s $PROGRAM_DIR/ExamClient/args.txt ]] && break; sleep 0.1; done
check "the client received its arguments" test "$(cat "$PROGRAM_DIR/ExamClient/args.txt")" = "-n 127.0.0.1:3398"
check "the installation folder belongs to the group" test "$(stat -c "%G" "$PROGRAM_DIR/ExamClient")" = "$GROUP"
check "the package is cached" cmp -s "$PROGRAM_DIR/packages/$zipname" "$work/www/$zipname"
check "the server saw the descriptor and the package" grep -q "GET /$zipname 200" "$work/sim.log"

echo "== through the swarm"
# Ports nothing listens on now.
free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    ss -ltnH "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
  return 1
}
seed_port=$(free_port)
peer_port=$(free_port)
echo "the second paper" >"$work/ExamClient/data/paper.txt"
rm -f "$PROGRAM_DIR/ExamClient/args.txt"
check "publish-package publishes a torrent beside the package" \
  publish-package --torrent --seeder "127.0.0.1:$seed_port" --url "$url" "$work/ExamClient" "$work/www"
zip2=$(sed -n 's/^zip=//p' "$work/www/upgrade.ini")
check "the torrent lies beside the new package" test -s "$work/www/$zip2.torrent"
seed-package run --dir "$work/www" >"$work/seed.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'seeding' "$work/seed.log" && break; sleep 0.1; done
check "seed-package seeds the offered package" grep -q "seeding $work/www/$zip2" "$work/seed.log"
printf '[p2p]\nport=%s\nshareseconds=3\n' "$peer_port" >>"$PROGRAM_DIR/AutoUpdateCfg.ini"
check "AutoUpdate updates through the swarm and starts the client" bash -c 'cd / && "$@"' - \
  "${exam_account[@]}" --groups="$GROUP" timeout 60 "$PROGRAM_DIR/AutoUpdate" "${url}upgrade.ini" -n 127.0.0.1:3398
for _ in $(seq 50); do [[ -s $PROGRAM_DIR/ExamClient/args.txt ]] && break; sleep 0.1; done
check "the new client started" cmp -s "$PROGRAM_DIR/ExamClient/data/paper.txt" "$work/ExamClient/data/paper.txt"
check "the workstation fetched the torrent" grep -q "GET /$zip2.torrent 200" "$work/sim.log"
check "the package came from the seeder, not over plain HTTP" bash -c "! grep -q 'GET /$zip2 200' '$work/sim.log'"
listening() { ss -ltnH "src 127.0.0.1:$peer_port" | grep -q .; }
for _ in $(seq 50); do listening && break; sleep 0.1; done
check "the sharer shares the package after the start" listening
for _ in $(seq 100); do listening || break; sleep 0.1; done
check "the sharer ends by itself" bash -c "! ss -ltnH 'src 127.0.0.1:$peer_port' | grep -q ."

echo "== an account outside the group"
(cd / && exec "${exam_account[@]}" --clear-groups "$PROGRAM_DIR/AutoUpdate" "${url}upgrade.ini" \
   -n 127.0.0.1:3398 2>"$work/denied.txt") &
pids+=($!)
for _ in $(seq 150); do grep -q '当前' "$work/denied.txt" && break; sleep 0.1; done
check "is told in Chinese that it cannot write the program folder" \
  grep -qE "^AutoUpdate: .*: 失败：当前账户无法写入程序文件夹，请联系管理员：$PROGRAM_DIR/\$" "$work/denied.txt"
kill "${pids[-1]}" 2>/dev/null || true

echo "== the room's status from the installed tool"
room_port=$(free_port)
room-status serve --listen "127.0.0.1:$room_port" --db "$work/room.db" >"$work/room.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do room-status show --server "127.0.0.1:$room_port" >/dev/null 2>&1 && break; sleep 0.1; done
check "room-status takes a report" bash -c "curl -sf -H 'Content-Type: application/json' \
  -d '{\"workstation\":\"pc-01\",\"phase\":\"launch\",\"result\":\"started\",\"package\":{\"md5\":\"$(printf '%032d' 0)\"}}' \
  http://127.0.0.1:$room_port/report"
check "room-status shows it" bash -c "room-status show --tsv --server 127.0.0.1:$room_port | grep -q '^pc-01'"
check "room-status wait sees the room ready" room-status wait --server "127.0.0.1:$room_port" --count 1 --timeout 10

echo "== another group for the program folder"
planted=$work/not-the-programs
echo outside >"$planted"
ln -s "$planted" "$PROGRAM_DIR/ExamClient/planted-link"
echo "autoupdate autoupdate/group string $GROUP2" >"$work/preseed2"
locked_run debconf-set-selections "$work/preseed2" || fail "preseeding the new group"
locked_run dpkg-reconfigure -fnoninteractive autoupdate || fail "dpkg-reconfigure"
check "everything in the program folder belongs to the new group" \
  test -z "$(find "$PROGRAM_DIR" ! -group "$GROUP2" -print -quit)"
check "a planted link is regrouped itself, never followed" test "$(stat -c %G "$planted")" = root
rm -f "$PROGRAM_DIR/ExamClient/args.txt" "$PROGRAM_DIR/ExamClient/planted-link"
check "an account of the new group updates from the cache and starts the client" bash -c 'cd / && "$@"' - \
  "${exam_account[@]}" --groups="$GROUP2" timeout 60 "$PROGRAM_DIR/AutoUpdate" "${url}upgrade.ini" -n 127.0.0.1:3398
for _ in $(seq 50); do [[ -s $PROGRAM_DIR/ExamClient/args.txt ]] && break; sleep 0.1; done
check "the client started for the new group" test -s "$PROGRAM_DIR/ExamClient/args.txt"

echo "== removing"
# As an administrator enables the services, with or without a running systemd.
mkdir -p /etc/systemd/system/multi-user.target.wants
for u in seed-package room-status; do
  systemctl enable "$u.service" >/dev/null 2>&1 ||
    ln -sf "/lib/systemd/system/$u.service" "/etc/systemd/system/multi-user.target.wants/$u.service"
done
check "the services are enabled" test -L /etc/systemd/system/multi-user.target.wants/room-status.service
locked_run dpkg -r "${PACKAGES[@]}" || fail "dpkg -r"
for f in /usr/bin/unzipper /usr/bin/publish-package /usr/bin/seed-package /usr/bin/room-status \
  "$PROGRAM_DIR/AutoUpdate" "$unit" "$room_unit"; do
  check "$f is gone" test ! -e "$f"
done
for u in seed-package room-status; do
  check "no enable link of $u is left" bash -c "! ls /etc/systemd/system/*.wants/$u.service 2>/dev/null | grep -q ."
done
tryexec=$(sed -n 's/^TryExec=//p' /etc/xdg/autostart/autoupdate.desktop 2>/dev/null || true)
check "the autostart entry left until purge names a program that is gone" test -n "$tryexec" -a ! -e "$tryexec"
check "the site's settings and installation stay until purge" \
  test -f "$PROGRAM_DIR/AutoUpdateCfg.ini" -a -f "$PROGRAM_DIR/ExamClient/client.sh"

echo "== purging"
locked_run dpkg --purge "${PACKAGES[@]}" || fail "dpkg --purge"
check "the program folder is gone" test ! -e "$PROGRAM_DIR"
left=$(while read -r f; do if [[ -f $f || -L $f ]]; then echo "$f"; fi; done <"$work/files")
check "no packaged file is left" test -z "$left"
check "dpkg knows none of the packages" \
  test -z "$(for p in "${PACKAGES[@]}"; do s=$(installed_state "$p"); [[ -z $s || $s == not-installed ]] || echo "$p"; done)"
check "debconf holds no answer of ours" test -z "$(debconf-show autoupdate 2>/dev/null)"
check "the group stays (as system groups do)" bash -c "getent group '$GROUP' >/dev/null"
echo "package test passed"
