#!/usr/bin/env bash
# The OpenWrt init script (packaging/openwrt/quorvane.init) run by busybox sh
# in temporary roots (IPKG_INSTROOT), with the stand-ins of tests/packaging/
# openwrt for rc.common, functions.sh, procd.sh and logger, and busybox's
# applets as the only other commands: the procd instances it asks for, the
# key copies it leaves for the relay user, and what it refuses to start.
# Needs root: the copies are given to another user.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
stubs=$root/tests/packaging/openwrt

fail() { echo "openwrt: $*" >&2; exit 1; }

"$root/scripts/setup" busybox
if [ "$(id -u)" -ne 0 ]; then
  echo "openwrt: not root, skipping the init script test" >&2
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

# PATH: the logger stand-in, then busybox's applets.
mkdir "$tmp/stubbin" "$tmp/bin"
cp "$stubs/logger" "$tmp/stubbin/"
busybox=$(command -v busybox)
for applet in $("$busybox" --list); do ln -s "$busybox" "$tmp/bin/$applet"; done

passwd_base='root:x:0:0:root:/root:/bin/ash
nobody:*:65534:65534:nobody:/var:/bin/false'
passwd_with="$passwd_base
quorvane:x:4242:4343:quorvane:/var/run/quorvane:/bin/false"
passwd_uid0="$passwd_base
quorvane:x:0:4343:quorvane:/var/run/quorvane:/bin/false"

# new_root DIR PASSWD: an OpenWrt-like root with the real init script.
new_root() {
  local r=$1
  mkdir -p "$r/etc/init.d" "$r/etc/config" "$r/lib/functions" "$r/var/run"
  install -d -m 0700 "$r/etc/quorvane"
  cp "$stubs/rc.common" "$r/etc/rc.common"
  cp "$stubs/functions.sh" "$r/lib/functions.sh"
  cp "$stubs/procd.sh" "$r/lib/functions/procd.sh"
  install -m 0755 "$root/packaging/openwrt/quorvane.init" "$r/etc/init.d/quorvane"
  printf '%s\n' "$2" >"$r/etc/passwd"
}

# new_key FILE: a random key, root-only.
new_key() {
  (umask 077; head -c 24 /dev/urandom | base64 >"$1")
}

# init DIR ACTION [ARG]: /etc/init.d/quorvane ACTION as rc.common runs it.
init() {
  local r=$1; shift
  : >"$r/procd"
  env -i PATH="$tmp/stubbin:$tmp/bin" IPKG_INSTROOT="$r" PROCD_RECORD="$r/procd" \
    PROCD_ENV="$r/env" LOG_RECORD="$r/log" \
    "$busybox" sh "$r/etc/rc.common" "$r/etc/init.d/quorvane" "$@" 2>>"$r/stderr" || true
}

# as UID:GID COMMAND...: COMMAND as that user and group alone; 4242:4343 is
# the relay user of passwd_with.
as() {
  local ids=$1; shift
  setpriv --reuid="${ids%:*}" --regid="${ids#*:}" --clear-groups "$@" 2>/dev/null
}

# tree_of PATH: what is at PATH and below, links not followed.
tree_of() { find "$1" -printf '%P %y %U:%G %m %s %l\n' | sort; }

# compared R NAME: checksums of the files procd was given for instance NAME;
# at a reload it restarts the instance if one of them changed.
compared() {
  awk -v n="$2" '$1 == n && $2 == "file" { for (i = 3; i <= NF; i++) print substr($i, 2, length($i) - 2) }' "$1/procd" |
    while read -r f; do md5sum <"$f"; done
}

instances() { awk '$2 == "command" { printf "%s ", $1 }' "$1/procd"; }

# The key texts of root R must not be in anything the script gave procd,
# the environment of the instances or the log.
no_key_text() {
  local r=$1 k
  for k in "$r"/etc/quorvane/*.key; do
    [ -s "$k" ] || continue
    for f in "$r/procd" "$r/env" "$r/log" "$r/stderr"; do
      [ -e "$f" ] || continue
      if grep -qF "$(cat "$k")" "$f"; then fail "the key of $k is in $(basename "$f")"; fi
    done
  done
}

# --- Two relays enabled, one disabled: the exact instances and key copies.
r=$tmp/two
new_root "$r" "$passwd_with"
cat >"$r/etc/config/quorvane" <<'EOF'
config relay 'vps'
	option enabled '1'
	option mode 'server'
	option listen ':443'

config relay 'home'
	option enabled 'yes'
	option mode 'client'
	option forward 'vpn.example.org:51821'
	option key_file '/etc/quorvane/shared.key'
	option verbose '1'

config relay 'spare'
	option enabled '0'
	option mode 'client'
	option forward '203.0.113.10:51821'
EOF
new_key "$r/etc/quorvane/vps.key"
new_key "$r/etc/quorvane/shared.key"
new_key "$r/etc/quorvane/spare.key"
init "$r" start
run=$r/var/run/quorvane
expected="service quorvane
vps command [/usr/bin/quorvane] [-mode=server] [-listen=:443] [-forward=127.0.0.1:51820] [-key-file=$run/vps.key]
vps file [$run/vps.key]
vps limits [nofile=4096 4096]
vps respawn [3600] [5] [0]
vps stderr [1]
vps user [quorvane]
home command [/usr/bin/quorvane] [-mode=client] [-listen=127.0.0.1:51821] [-forward=vpn.example.org:51821] [-key-file=$run/home.key] [-verbose]
home file [$run/home.key]
home respawn [3600] [5] [0]
home stderr [1]
home user [quorvane]
reload_trigger [quorvane]
close"
[ "$(cat "$r/procd")" = "$expected" ] || fail "two relays: procd was told
$(cat "$r/procd")
expected
$expected
stderr: $(cat "$r/stderr")"
[ "$(stat -c '%a %u %g %F' "$run")" = "750 0 4343 directory" ] ||
  fail "run directory: $(stat -c '%a %u %g %F' "$run")"
# The relay user reads its copy but can add, rename and remove nothing in
# the run directory: root never works where it could plant a link.
# Another member of its group may list the directory but read no copy; any
# other user may not even list it.
as 4242:4343 cat "$run/vps.key" >/dev/null || fail "the relay user cannot read its copy"
for try in "4242:4343 touch $run/planted" "4242:4343 ln -s $r/etc $run/planted" \
           "4242:4343 mv $run/vps.key $run/planted" "4242:4343 rm -f $run/home.key" \
           "4444:4343 cat $run/vps.key" "65534:65534 ls $run"; do
  if as "${try%% *}" sh -c "${try#* }"; then fail "$try: allowed"; fi
done
for copy in vps:vps home:shared; do
  file=$run/${copy%%:*}.key
  [ "$(stat -c '%a %u %g %F' "$file")" = "400 4242 4343 regular file" ] ||
    fail "$file: $(stat -c '%a %u %g %F' "$file" 2>&1)"
  cmp -s "$file" "$r/etc/quorvane/${copy#*:}.key" || fail "$file differs from ${copy#*:}.key"
done
[ "$(ls -A "$run" | tr '\n' ' ')" = "home.key vps.key " ] || fail "run directory holds: $(ls -A "$run")"
[ "$(stat -c '%a %u' "$r/etc/quorvane/vps.key")" = "600 0" ] || fail "vps.key itself was changed"
! grep -q '^[a-z]* env ' "$r/procd" || fail "the instances were given an environment"
no_key_text "$r"
echo "openwrt: two relays: exact instances, private key copies, disabled relay left out" >&2

# --- A changed key: reload makes a new copy, and procd, comparing the files
# it was given, restarts that relay alone.
vps_was=$(compared "$r" vps)
home_was=$(compared "$r" home)
new_key "$r/etc/quorvane/vps.key"
init "$r" reload
[ -n "$vps_was" ] && [ "$(compared "$r" vps)" != "$vps_was" ] || fail "a changed key would not restart vps"
[ "$(compared "$r" home)" = "$home_was" ] || fail "an unchanged key would restart home"
cmp -s "$run/vps.key" "$r/etc/quorvane/vps.key" || fail "vps.key after the key changed differs"
no_key_text "$r"
echo "openwrt: reload after a key changed restarts that relay alone" >&2

# --- The same root later. A link found where the copy goes is replaced, not
# written through; a relay disabled on reload loses its copy.
echo 'not the key' >"$r/victim"
rm "$run/vps.key"
ln -s "$r/victim" "$run/vps.key"
sed -i "s/option enabled 'yes'/option enabled '0'/" "$r/etc/config/quorvane"
init "$r" reload
[ "$(instances "$r")" = "vps " ] || fail "after reload: instances $(instances "$r")"
[ "$(cat "$r/victim")" = 'not the key' ] || fail "the key was written through a planted link"
[ "$(stat -c '%a %u %F' "$run/vps.key")" = "400 4242 regular file" ] || fail "vps.key after reload: $(stat -c '%a %u %F' "$run/vps.key")"
cmp -s "$run/vps.key" "$r/etc/quorvane/vps.key" || fail "vps.key after reload differs"
[ ! -e "$run/home.key" ] || fail "the disabled relay's copy is still there"

init "$r" stop
[ "$(cat "$r/procd")" = "kill [quorvane] []" ] || fail "stop told procd: $(cat "$r/procd")"
[ ! -e "$run" ] || fail "stop left $run"
init "$r" counters
[ "$(cat "$r/procd")" = "signal [quorvane] [] [USR1]" ] || fail "counters told procd: $(cat "$r/procd")"
init "$r" counters vps
[ "$(cat "$r/procd")" = "signal [quorvane] [vps] [USR1]" ] || fail "counters vps told procd: $(cat "$r/procd")"
no_key_text "$r"
echo "openwrt: reload, planted link, counters and stop" >&2

# --- Whatever else is at the run directory's path (a directory of the relay
# user's as older versions left it, a link, a directory others may write, a
# file) is moved aside as it is, into a new directory of root's alone, before
# the first copy; stop changes nothing in or through it. Root's own directory
# is kept and a stale copy in it removed. The first row is the control.
#   label | what is there | moved aside
cases=(
  "root's own directory|rootdir|no"
  "the relay user's directory|userdir|yes"
  "a link to a directory|link|yes"
  "a directory others may write|opendir|yes"
  "a file of the relay user's|file|yes"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label what aside <<<"$row"
  r=$tmp/rundir
  rm -rf "$r"
  new_root "$r" "$passwd_with"
  printf "config relay 'vps'\n\toption enabled '1'\n\toption mode 'server'\n" >"$r/etc/config/quorvane"
  new_key "$r/etc/quorvane/vps.key"
  run=$r/var/run/quorvane
  # What root must neither remove nor write to.
  mkdir -p "$r/victim/sub"
  echo 'not the key' >"$r/victim/vps.key"
  echo 'kept' >"$r/victim/sub/file"
  case $what in
    rootdir) install -d -m 0750 -g 4343 "$run"; (umask 077; echo stale >"$run/gone.key") ;;
    userdir) mkdir -p "$run/sub"; echo 'kept' >"$run/sub/file"
             ln -s "$r/victim/vps.key" "$run/vps.key"; ln -s "$r/victim/sub" "$run/gone.key"
             chmod 0700 "$run"; chown -hR 4242:4343 "$run" ;;
    link) ln -s "$r/victim" "$run" ;;
    opendir) install -d -m 0777 "$run"; ln -s "$r/victim/vps.key" "$run/vps.key"
             ln -s "$r/victim/sub" "$run/gone.key" ;;
    file) echo 'not a directory' >"$run"; chown 4242:4343 "$run" ;;
  esac
  victim=$(tree_of "$r/victim")
  before=$(tree_of "$run")
  if [ "$aside" = yes ]; then
    init "$r" stop
    [ "$(tree_of "$run")" = "$before" ] || fail "$label: stop changed it: $(tree_of "$run")"
  fi
  init "$r" start
  [ "$(instances "$r")" = "vps " ] || fail "$label: started '$(instances "$r")'; log: $(cat "$r/log" 2>/dev/null)"
  [ "$(stat -c '%a %u %g %F' "$run")" = "750 0 4343 directory" ] ||
    fail "$label: run directory $(stat -c '%a %u %g %F' "$run")"
  [ "$(ls -A "$run" | tr '\n' ' ')" = "vps.key " ] || fail "$label: run directory holds: $(ls -A "$run")"
  cmp -s "$run/vps.key" "$r/etc/quorvane/vps.key" || fail "$label: vps.key differs"
  moved=$(find "$r/var/run" -mindepth 1 -maxdepth 1 -name 'quorvane.*')
  if [ "$aside" = yes ]; then
    [ -n "$moved" ] && [ "$(stat -c '%a %u %F' "$moved")" = "700 0 directory" ] ||
      fail "$label: not moved into a directory of root's alone: '$moved'"
    [ "$(tree_of "$moved/quorvane")" = "$before" ] || fail "$label: changed as it was moved aside"
    grep -qF "moved to $moved" "$r/log" || fail "$label: the move is not in the log: $(cat "$r/log" 2>/dev/null)"
  else
    [ -z "$moved" ] && [ ! -s "$r/log" ] || fail "$label: moved aside to '$moved'; log: $(cat "$r/log" 2>/dev/null)"
  fi
  init "$r" stop
  [ ! -e "$run" ] && [ ! -L "$run" ] || fail "$label: stop left $(ls -ld "$run")"
  [ "$(tree_of "$r/victim")" = "$victim" ] && [ "$(cat "$r/victim/vps.key")" = 'not the key' ] ||
    fail "$label: root changed what a link led to: $(tree_of "$r/victim")"
  [ -z "$moved" ] || [ "$(tree_of "$moved/quorvane")" = "$before" ] || fail "$label: stop changed what was moved aside"
  no_key_text "$r"
done
echo "openwrt: run directory root's own; anything else there moved aside unfollowed" >&2

# --- What the script refuses: relay home (a client) is given what the row
# says, relay vps (a server) is always sound. The first row is the control.
#   label | passwd | home's config | home's key | relays started | message
cases=(
  "sound|with|client|600|vps home|"
  "no user|without|client|600||no user quorvane in /etc/passwd"
  "user with uid 0|uid0|client|600||user quorvane has uid 0"
  "no key file|with|client|none|vps|no key file $tmp/refuse/etc/quorvane/home.key"
  "key readable by others|with|client|644|vps|is open to group or others (-rw-r--r--): chmod 600"
  "key readable by the group|with|client|640|vps|is open to group or others (-rw-r-----)"
  "key of another user|with|client|owner|vps|belongs to uid 4242, not root"
  "empty key|with|client|empty|vps|is empty"
  "no such mode|with|mode|600|vps|option mode must be client or server, not 'relay'"
  "client without forward|with|noforward|600|vps|no option forward"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label passwd config keymode started message <<<"$row"
  r=$tmp/refuse
  rm -rf "$r"
  case $passwd in
    with) new_root "$r" "$passwd_with" ;;
    uid0) new_root "$r" "$passwd_uid0" ;;
    without) new_root "$r" "$passwd_base" ;;
  esac
  case $config in
    client) home="	option mode 'client'
	option forward '203.0.113.10:51821'" ;;
    mode) home="	option mode 'relay'
	option forward '203.0.113.10:51821'" ;;
    noforward) home="	option mode 'client'" ;;
  esac
  printf "config relay 'vps'\n\toption enabled '1'\n\toption mode 'server'\n\nconfig relay 'home'\n\toption enabled '1'\n%s\n" \
    "$home" >"$r/etc/config/quorvane"
  new_key "$r/etc/quorvane/vps.key"
  key=$r/etc/quorvane/home.key
  case $keymode in
    none) ;;
    empty) (umask 077; : >"$key") ;;
    owner) new_key "$key"; chown 4242:4343 "$key" ;;
    *) new_key "$key"; chmod "$keymode" "$key" ;;
  esac
  init "$r" start
  [ "$(instances "$r")" = "${started:+$started }" ] ||
    fail "$label: started '$(instances "$r")', expected '$started'; log: $(cat "$r/log" 2>/dev/null)"
  if [ -z "$message" ]; then
    [ ! -s "$r/log" ] || fail "$label: logged $(cat "$r/log")"
  else
    line=$(grep -F 'quorvane: relay home: ' "$r/log" || true)
    grep -qF "$message" <<<"$line" && grep -q '; not started$' <<<"$line" ||
      fail "$label: no line about '$message' in the log: $(cat "$r/log" 2>/dev/null)"
    grep -qF "$message" "$r/stderr" || fail "$label: nothing on standard error"
    [ ! -e "$r/var/run/quorvane/home.key" ] || fail "$label: home's key was copied"
  fi
  no_key_text "$r"
done
echo "openwrt: refusals logged, sound relays started" >&2
echo "openwrt: ok" >&2
