#!/usr/bin/env bash
# The router packages of scripts/router-packages: built twice from the
# release binaries that exist (small stand-in files under the names of those
# that do not), byte for byte the same; every .ipk unpacked and its layout,
# control file, conffiles, modes and owners checked; the package scripts run
# with IPKG_INSTROOT set (an image being built) and, in a chroot holding
# busybox and the stand-ins of tests/packaging/openwrt, on the "router"
# itself; the packaged init script with the packaged UCI file; the OpenWrt
# 25.12 tar.gz installed with the guide's three commands; the Entware init
# script starting, restarting, signalling and stopping real processes (a
# stand-in relay) as an unprivileged user. Needs root (chroot, chown).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
stubs=$root/tests/packaging/openwrt
version=$(sed -n 's/^project(quorvane VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

fail() { echo "router packages: $*" >&2; exit 1; }
say() { echo "router packages: $* (${SECONDS} s)" >&2; }

"$root/scripts/setup" busybox python3-minimal
if [ "$(id -u)" -ne 0 ]; then
  say "not root, skipping"
  exit 0
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"
# Processes the Entware test starts: each supervisor leads its own group.
cleanup() {
  local f pid
  for f in "$tmp"/*/opt/var/run/quorvane/*.pid; do
    [ -f "$f" ] || continue
    read -r pid <"$f" || continue
    case "$pid" in ''|*[!0-9]*) continue ;; esac
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- The binaries: the release's where present, else stand-ins.
declare -A bin_of=([x86_64]=amd64 [aarch64_generic]=arm64 [aarch64_cortex-a53]=arm64
  [aarch64_cortex-a72]=arm64 [arm_cortex-a7_neon-vfpv4]=armhf [arm_cortex-a9_vfpv3-d16]=armhf
  [arm_cortex-a15_neon-vfpv4]=armhf [arm_cortex-a9]=armel [mipsel_24kc]=mipsel [mips_24kc]=mips
  [mipsel-3.4]=mipsel [mips-3.4]=mips [aarch64-3.10]=arm64 [armv7-3.2]=armel)
mkdir "$tmp/bins"
for arch in amd64 arm64 armhf armel mipsel mips; do
  name=quorvane-$version-linux-$arch
  if [ -f "$root/build/release/$name" ]; then
    cp "$root/build/release/$name" "$tmp/bins/"
  else
    printf 'stand-in for the %s binary\n' "$arch" >"$tmp/bins/$name"
    chmod 755 "$tmp/bins/$name"
  fi
done
"$root/scripts/router-packages" "$tmp/bins" "$tmp/out" 2>"$tmp/build.log" || fail "build: $(cat "$tmp/build.log")"
sleep 1  # a second build in another second still gives the same bytes
"$root/scripts/router-packages" "$tmp/bins" "$tmp/again" 2>/dev/null || fail "second build failed"
made=$(cd "$tmp/out" && find . -type f -printf "%P\n" | sort)
[ "$made" = "$(cd "$tmp/again" && find . -type f -printf "%P\n" | sort)" ] || fail "the two builds made different files"
while read -r f; do
  cmp -s "$tmp/out/$f" "$tmp/again/$f" || fail "$f differs between two builds"
done <<<"$made"
ipks=$(grep '\.ipk$' <<<"$made" | wc -l)
[ "$ipks" -eq 14 ] || fail "$ipks .ipk files, expected 14: $made"
(cd "$tmp/out/openwrt" && sha256sum --quiet -c SHA256SUMS) || fail "openwrt/SHA256SUMS does not verify"
(cd "$tmp/out/entware" && sha256sum --quiet -c SHA256SUMS) || fail "entware/SHA256SUMS does not verify"
say "$ipks packages and their tar.gz twins, the same bytes from two builds"

# --- Every .ipk: a gzip'd tar (no name, no time in any gzip header) of
# debian-binary, data.tar.gz and control.tar.gz; modes, owners, one time.
# gzip_plain FILE: a gzip header without file name and with time 0.
gzip_plain() { [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 1f8b080000000000 ]; }
# listing TAR: "mode owner name" of each entry, in the archive's order.
listing() { tar --numeric-owner -tvf "$1" | awk '{ print $1, $2, $6 }'; }
# times TAR: how many distinct modification times the archive's entries carry.
times() { tar --numeric-owner --full-time -tvf "$1" | awk '{ print $4, $5 }' | sort -u | wc -l; }
# plain GZ TAR: GZ uncompressed, once, for the looks that follow.
plain() { gzip -dc "$1" >"$2"; }

openwrt_data='drwxr-xr-x 0/0 ./
drwxr-xr-x 0/0 ./etc/
drwxr-xr-x 0/0 ./etc/config/
-rw-r--r-- 0/0 ./etc/config/quorvane
drwxr-xr-x 0/0 ./etc/init.d/
-rwxr-xr-x 0/0 ./etc/init.d/quorvane
drwx------ 0/0 ./etc/quorvane/
drwxr-xr-x 0/0 ./usr/
drwxr-xr-x 0/0 ./usr/bin/
-rwxr-xr-x 0/0 ./usr/bin/quorvane'
entware_data='drwxr-xr-x 0/0 ./
drwxr-xr-x 0/0 ./opt/
drwxr-xr-x 0/0 ./opt/etc/
drwxr-xr-x 0/0 ./opt/etc/init.d/
-rwxr-xr-x 0/0 ./opt/etc/init.d/S99quorvane
drwx------ 0/0 ./opt/etc/quorvane/
-rw------- 0/0 ./opt/etc/quorvane/server.conf
-rw------- 0/0 ./opt/etc/quorvane/vpn.conf
drwxr-xr-x 0/0 ./opt/sbin/
-rwxr-xr-x 0/0 ./opt/sbin/quorvane'
control_list='drwxr-xr-x 0/0 ./
-rw-r--r-- 0/0 ./conffiles
-rw-r--r-- 0/0 ./control
-rwxr-xr-x 0/0 ./postinst
-rwxr-xr-x 0/0 ./prerm'
outer_list='-rw-r--r-- 0/0 ./debian-binary
-rw-r--r-- 0/0 ./data.tar.gz
-rw-r--r-- 0/0 ./control.tar.gz'

# Architectures that share a binary share the bytes of data.tar.gz: its
# contents are checked once per distinct file (and kind), each package then
# only shown to carry those bytes.
declare -A data_checked  # sha256 of data.tar.gz: the binary found inside
for ipk in $(grep '\.ipk$' <<<"$made"); do
  file=$tmp/out/$ipk
  base=$(basename "$ipk" .ipk)
  kind=${ipk%%/*}
  arch=${base#quorvane_"$version"-*_}
  case $kind in
    openwrt) pkgversion=$version-r1 data=$openwrt_data depends=procd conffiles=/etc/config/quorvane
             binpath=usr/bin/quorvane scripts=$root/packaging/openwrt ;;
    entware) pkgversion=$version-1 data=$entware_data depends=busybox
             conffiles=$'/opt/etc/quorvane/server.conf\n/opt/etc/quorvane/vpn.conf'
             binpath=opt/sbin/quorvane scripts=$root/packaging/entware ;;
  esac
  [ "$base" = "quorvane_${pkgversion}_$arch" ] || fail "$ipk: not named for its version and architecture"
  [ -n "${bin_of[$arch]:-}" ] || fail "$ipk: unknown architecture $arch"
  u=$tmp/unpacked/$base
  mkdir -p "$u/outer" "$u/control" "$u/data"
  gzip_plain "$file" || fail "$ipk: gzip header carries a name or a time"
  plain "$file" "$u/outer.tar"
  [ "$(listing "$u/outer.tar")" = "$outer_list" ] || fail "$ipk: holds
$(listing "$u/outer.tar")"
  tar -xf "$u/outer.tar" -C "$u/outer"
  [ "$(cat "$u/outer/debian-binary")" = 2.0 ] || fail "$ipk: debian-binary says $(cat "$u/outer/debian-binary")"
  [ "$(times "$u/outer.tar")" -eq 1 ] || fail "$ipk: its entries carry different times"
  data_sum=$kind-$(sha256sum <"$u/outer/data.tar.gz" | cut -d' ' -f1)
  if [ -z "${data_checked[$data_sum]:-}" ]; then
    gzip_plain "$u/outer/data.tar.gz" || fail "$ipk: data.tar.gz's gzip header carries a name or a time"
    plain "$u/outer/data.tar.gz" "$u/data.tar"
    [ "$(times "$u/data.tar")" -eq 1 ] || fail "$ipk: data.tar.gz's entries carry different times"
    [ "$(listing "$u/data.tar")" = "$data" ] || fail "$ipk: data.tar.gz holds
$(listing "$u/data.tar")"
    # busybox's tar, as on the router, unpacks it.
    busybox tar -xf "$u/data.tar" -C "$u/data"
    rm -f "$u/data.tar"
    cmp -s "$u/data/$binpath" "$tmp/bins/quorvane-$version-linux-${bin_of[$arch]}" ||
      fail "$ipk: $binpath is not the ${bin_of[$arch]} binary"
    size=$(find "$u/data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    data_checked[$data_sum]="${bin_of[$arch]} $size $u/data"
  fi
  read -r data_bin size data_dir <<<"${data_checked[$data_sum]}"
  [ "$data_bin" = "${bin_of[$arch]}" ] || fail "$ipk: holds the $data_bin binary, not the ${bin_of[$arch]} one"
  gzip_plain "$u/outer/control.tar.gz" || fail "$ipk: control.tar.gz's gzip header carries a name or a time"
  plain "$u/outer/control.tar.gz" "$u/control.tar"
  [ "$(times "$u/control.tar")" -eq 1 ] || fail "$ipk: control.tar.gz's entries carry different times"
  [ "$(listing "$u/control.tar")" = "$control_list" ] || fail "$ipk: control.tar.gz holds
$(listing "$u/control.tar")"
  # busybox's tar, as on the router, unpacks it.
  busybox tar -xf "$u/control.tar" -C "$u/control"
  rm -f "$u/outer.tar" "$u/control.tar"
  expected="Package: quorvane
Version: $pkgversion
Depends: $depends
Section: net
Maintainer: quorvane developers <dev@quorvane.invalid>
Architecture: $arch
Installed-Size: $size"
  [ "$(sed '/^Description:/,$d' "$u/control/control")" = "$expected" ] || fail "$ipk: control is
$(cat "$u/control/control")"
  grep -q '^Description: .\+' "$u/control/control" && grep -q '^ ' "$u/control/control" ||
    fail "$ipk: no description"
  [ "$(cat "$u/control/conffiles")" = "$conffiles" ] || fail "$ipk: conffiles: $(cat "$u/control/conffiles")"
  for s in postinst prerm; do
    cmp -s "$u/control/$s" "$scripts/$s" || fail "$ipk: $s differs from $scripts/$s"
  done
  case $kind in
    openwrt)
      cmp -s "$data_dir/etc/init.d/quorvane" "$root/packaging/openwrt/quorvane.init" &&
        cmp -s "$data_dir/etc/config/quorvane" "$root/packaging/openwrt/quorvane.config" ||
        fail "$ipk: init script or UCI file differs from packaging/openwrt"
      # The 25.12 twin: the same binary and init script.
      twin=$tmp/out/openwrt/$base.tar.gz
      mkdir "$u/tar"
      busybox tar -xzf "$twin" -C "$u/tar"
      cmp -s "$u/tar/usr/bin/quorvane" "$data_dir/usr/bin/quorvane" &&
        cmp -s "$u/tar/etc/init.d/quorvane" "$data_dir/etc/init.d/quorvane" ||
        fail "$base.tar.gz: not the files of $ipk" ;;
    entware)
      for f in init.d/S99quorvane quorvane/vpn.conf quorvane/server.conf; do
        cmp -s "$data_dir/opt/etc/$f" "$root/packaging/entware/${f#*/}" || fail "$ipk: $f differs from packaging/entware"
      done ;;
  esac
done
tarlist='drwxr-xr-x 0/0 ./
drwxr-xr-x 0/0 ./etc/
drwxr-xr-x 0/0 ./etc/init.d/
-rwxr-xr-x 0/0 ./etc/init.d/quorvane
drwx------ 0/0 ./etc/quorvane/
drwxr-xr-x 0/0 ./usr/
drwxr-xr-x 0/0 ./usr/bin/
-rwxr-xr-x 0/0 ./usr/bin/quorvane
drwxr-xr-x 0/0 ./usr/share/
drwxr-xr-x 0/0 ./usr/share/quorvane/
-rwxr-xr-x 0/0 ./usr/share/quorvane/postinst
-rwxr-xr-x 0/0 ./usr/share/quorvane/prerm
-rw-r--r-- 0/0 ./usr/share/quorvane/quorvane.config'
for t in $(grep '\.tar\.gz$' <<<"$made"); do
  gzip_plain "$tmp/out/$t" || fail "$t: gzip header carries a name or a time"
  plain "$tmp/out/$t" "$tmp/twin.tar"
  [ "$(listing "$tmp/twin.tar")" = "$tarlist" ] || fail "$t holds
$(listing "$tmp/twin.tar")"
done
say "every .ipk: layout, control, conffiles, modes, owners, one time; the tar.gz twins alike"

# --- A root for chroot: busybox (with the libraries it needs) for every
# command, the logger stand-in before it.
busybox=$(command -v busybox)
chroot=$(command -v chroot)
new_chroot() {
  local r=$1 lib
  mkdir -p "$r/bin" "$r/usr/bin" "$r/tmp" "$r/etc" "$r/var/run" "$r/dev"
  chmod 1777 "$r/tmp"
  mknod -m 666 "$r/dev/null" c 1 3
  cp "$busybox" "$r/bin/busybox"
  for lib in $(ldd "$busybox" | grep -o '/[^ ]*'); do
    mkdir -p "$r$(dirname "$lib")"
    cp -L "$lib" "$r$lib"
  done
  # One link per applet, made in one process.
  python3 -c 'import os, sys; [os.symlink("busybox", os.path.join(sys.argv[1], a)) for a in sys.argv[2:]]' \
    "$r/bin" $("$busybox" --list | grep -vx -e logger -e busybox)
  cp "$stubs/logger" "$r/usr/bin/logger"
  printf 'root:x:0:0:root:/root:/bin/ash\nnobody:*:65534:65534:nobody:/var:/bin/false\n' >"$r/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$r/etc/group"
  printf 'root:::0:99999:7:::\n' >"$r/etc/shadow"
}
# in_root R COMMAND...: COMMAND in chroot R, with the stand-ins' records.
in_root() {
  local r=$1; shift
  env -i PATH=/usr/bin:/bin LOG_RECORD=/log PROCD_RECORD=/procd PROCD_ENV=/env "$@" "$chroot" "$r" /bin/sh -c \
    ': >/procd; exec "$@"' sh "${cmds[@]}" 2>>"$r/stderr"
}
# run R [VAR=VALUE...] -- COMMAND...: COMMAND in chroot R with those variables.
run() {
  local r=$1; shift
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  cmds=("$@")
  in_root "$r" "${vars[@]}"
}

# An OpenWrt root: the stand-ins for rc.common, functions.sh and procd.sh,
# then the package's files as busybox unpacks them.
openwrt_root() {
  local r=$1 ipk=$2
  new_chroot "$r"
  mkdir -p "$r/etc/rc.d" "$r/lib/functions"
  cp "$stubs/rc.common" "$r/etc/rc.common"
  cp "$stubs/functions.sh" "$r/lib/functions.sh"
  cp "$stubs/procd.sh" "$r/lib/functions/procd.sh"
  tar -xzOf "$ipk" ./data.tar.gz | busybox tar -xzf - -C "$r"
  tar -xzOf "$ipk" ./control.tar.gz | busybox tar -xzf - -C "$r/tmp" ./postinst ./prerm
}
mipsel=$tmp/out/openwrt/quorvane_$version-r1_mipsel_24kc.ipk

# The unpacked files as they land: modes and owners.
r=$tmp/owrt
openwrt_root "$r" "$mipsel"
for row in "usr/bin/quorvane 755 0 0" "etc/init.d/quorvane 755 0 0" "etc/config/quorvane 644 0 0" \
           "etc/quorvane 700 0 0"; do
  set -- $row
  [ "$(stat -c '%a %u %g' "$r/$1")" = "$2 $3 $4" ] || fail "unpacked $1: $(stat -c '%a %u %g' "$r/$1")"
done

# --- postinst into an image being built: the user and group appear, the
# service is neither enabled nor started; prerm there does nothing.
img=$tmp/image
mkdir -p "$img/etc/rc.d"
printf 'root:x:0:0:root:/root:/bin/ash\nnetwork:x:101:101::/var:/bin/false\n' >"$img/etc/passwd"
printf 'root:x:0:\nnetwork:x:101:\nbusy:x:420:\n' >"$img/etc/group"
printf 'root:::0:99999:7:::\n' >"$img/etc/shadow"
cp -a "$r/etc/init.d" "$r/etc/config" "$img/etc/"
env -i PATH="$r/usr/bin:$r/bin" IPKG_INSTROOT="$img" PROCD_RECORD="$img/procd" "$r/bin/sh" "$r/tmp/postinst" configure ||
  fail "postinst in an image exited with $?"
[ "$(grep '^quorvane:' "$img/etc/passwd")" = 'quorvane:x:421:421:quorvane:/var/run/quorvane:/bin/false' ] &&
  [ "$(grep '^quorvane:' "$img/etc/group")" = 'quorvane:x:421:' ] &&
  [ "$(grep '^quorvane:' "$img/etc/shadow")" = 'quorvane:*:0:0:99999:7:::' ] ||
  fail "image: user or group not as expected: $(grep -h quorvane "$img"/etc/passwd "$img"/etc/group "$img"/etc/shadow)"
[ -z "$(ls -A "$img/etc/rc.d")" ] && [ ! -e "$img/procd" ] || fail "postinst in an image touched the service"
passwd_was=$(cat "$img/etc/passwd")
env -i PATH="$r/usr/bin:$r/bin" IPKG_INSTROOT="$img" "$r/bin/sh" "$r/tmp/postinst" configure
[ "$(cat "$img/etc/passwd")" = "$passwd_was" ] || fail "a second postinst added the user again"
env -i PATH="$r/usr/bin:$r/bin" IPKG_INSTROOT="$img" PROCD_RECORD="$img/procd" "$r/bin/sh" "$r/tmp/prerm" remove
[ -z "$(ls -A "$img/etc/rc.d")" ] && [ ! -e "$img/procd" ] || fail "prerm in an image touched the service"
say "postinst and prerm with IPKG_INSTROOT: the user added once, the service left alone"

# --- On the router (IPKG_INSTROOT empty): postinst adds the user, enables
# and starts the service (no relay enabled in the shipped file), and with a
# relay enabled the init script runs it from the UCI file.
run "$r" -- /bin/sh /tmp/postinst configure || fail "postinst exited with $?: $(cat "$r/stderr")"
[ "$(grep '^quorvane:' "$r/etc/passwd")" = 'quorvane:x:420:420:quorvane:/var/run/quorvane:/bin/false' ] ||
  fail "router: passwd has $(grep quorvane "$r/etc/passwd")"
[ "$(readlink "$r/etc/rc.d/S95quorvane")" = ../init.d/quorvane ] && [ "$(readlink "$r/etc/rc.d/K10quorvane")" = ../init.d/quorvane ] ||
  fail "postinst did not enable the service: $(ls -l "$r/etc/rc.d")"
[ "$(cat "$r/procd")" = $'service quorvane\nreload_trigger [quorvane]\nclose' ] ||
  fail "postinst start told procd: $(cat "$r/procd")"
[ ! -s "$r/log" ] || fail "the shipped UCI file logged: $(cat "$r/log")"

# The guide's uci commands, as sed does them to the shipped file.
sed -i "/^config relay 'vpn'/,/^\$/ s/option enabled '0'/option enabled '1'/" "$r/etc/config/quorvane"
(umask 077; head -c 24 /dev/urandom | base64 >"$r/etc/quorvane/vpn.key")
run "$r" -- /etc/init.d/quorvane start
expected='service quorvane
vpn command [/usr/bin/quorvane] [-mode=client] [-listen=127.0.0.1:51821] [-forward=vpn.example.org:51821] [-key-file=/var/run/quorvane/vpn.key]
vpn file [/var/run/quorvane/vpn.key]
vpn respawn [3600] [5] [0]
vpn stderr [1]
vpn user [quorvane]
reload_trigger [quorvane]
close'
[ "$(cat "$r/procd")" = "$expected" ] || fail "the shipped UCI file with vpn enabled: procd was told
$(cat "$r/procd")
stderr: $(cat "$r/stderr")"
[ "$(stat -c '%a %u %g' "$r/var/run/quorvane/vpn.key")" = "400 420 420" ] || fail "vpn's copy: $(stat -c '%a %u %g' "$r/var/run/quorvane/vpn.key")"
say "postinst on the router: user 420, enabled, started; the shipped UCI file runs relay vpn once enabled"

# An upgrade: postinst restarts an enabled service; prerm stops it and keeps
# it enabled. A removal: prerm stops and disables it.
run "$r" PKG_UPGRADE=1 -- /bin/sh /tmp/postinst configure
[ "$(head -n 2 "$r/procd" | cut -c1-40)" = $'kill [quorvane] []\nservice quorvane' ] || fail "upgrade: postinst told procd: $(cat "$r/procd")"
run "$r" PKG_UPGRADE=1 -- /bin/sh /tmp/prerm upgrade
[ "$(cat "$r/procd")" = 'kill [quorvane] []' ] && [ -L "$r/etc/rc.d/S95quorvane" ] || fail "upgrade: prerm: $(cat "$r/procd"); $(ls "$r/etc/rc.d")"
run "$r" -- /bin/sh /tmp/prerm remove
[ "$(cat "$r/procd")" = 'kill [quorvane] []' ] && [ -z "$(ls -A "$r/etc/rc.d")" ] ||
  fail "remove: prerm: $(cat "$r/procd"); $(ls "$r/etc/rc.d")"
[ ! -e "$r/var/run/quorvane" ] || fail "prerm left the key copies: $(ls -la "$r/var/run/quorvane")"
# An upgrade of a disabled service leaves it stopped.
run "$r" PKG_UPGRADE=1 -- /bin/sh /tmp/postinst configure
[ ! -s "$r/procd" ] && [ -z "$(ls -A "$r/etc/rc.d")" ] || fail "upgrade of a disabled service: $(cat "$r/procd")"
say "upgrade restarts an enabled service and leaves a disabled one; removal stops and disables"

# --- OpenWrt 25.12: the guide's three commands on a root without opkg.
r=$tmp/owrt25
openwrt_root "$r" "$mipsel"
rm -rf "$r/usr/bin/quorvane" "$r/etc/init.d/quorvane" "$r/etc/config" "$r/etc/quorvane" "$r/tmp/postinst" "$r/tmp/prerm"
cp "$tmp/out/openwrt/quorvane_$version-r1_mipsel_24kc.tar.gz" "$r/tmp/"
three="tar -xzf /tmp/quorvane_$version-r1_mipsel_24kc.tar.gz -C /
[ -e /etc/config/quorvane ] || cp /usr/share/quorvane/quorvane.config /etc/config/quorvane
sh /usr/share/quorvane/postinst"
while read -r line; do
  grep -qxF "$line" "$root/docs/guide.md" || fail "the guide lacks the line: $line"
done <<<"$three"
mkdir -p "$r/etc/config"
run "$r" -- /bin/sh -c "$three" || fail "25.12 install: $(cat "$r/stderr")"
cmp -s "$r/usr/bin/quorvane" "$tmp/bins/quorvane-$version-linux-mipsel" && cmp -s "$r/etc/config/quorvane" "$root/packaging/openwrt/quorvane.config" ||
  fail "25.12 install: files not in place"
[ "$(stat -c '%a %u' "$r/usr/bin/quorvane") $(stat -c '%a %u' "$r/etc/quorvane")" = "755 0 700 0" ] || fail "25.12 install: modes"
[ -L "$r/etc/rc.d/S95quorvane" ] && [ "$(tail -n 1 "$r/procd")" = close ] && grep -q '^quorvane:x:420:' "$r/etc/passwd" ||
  fail "25.12 install: not enabled, started and given its user: $(cat "$r/procd")"
# Again, over a changed configuration: it is kept.
echo '# mine' >>"$r/etc/config/quorvane"
run "$r" -- /bin/sh -c "$three"
[ "$(tail -n 1 "$r/etc/config/quorvane")" = '# mine' ] || fail "25.12 install: a second install replaced the configuration"
say "OpenWrt 25.12: the three commands install, enable and start; a configuration is kept"

# --- Entware: the init script runs a stand-in relay as nobody, with a key
# copy it alone can read, its standard error in the log.
r=$tmp/entware
new_chroot "$r"
tar -xzOf "$tmp/out/entware/quorvane_$version-1_mipsel-3.4.ipk" ./data.tar.gz | busybox tar -xzf - -C "$r"
tar -xzOf "$tmp/out/entware/quorvane_$version-1_mipsel-3.4.ipk" ./control.tar.gz | busybox tar -xzf - -C "$r/tmp" ./postinst ./prerm
mkdir -p "$r/opt/var/run" "$r/opt/etc"
cp "$r/etc/passwd" "$r/opt/etc/passwd"
# The stand-in relay: notes who it runs as, its arguments and what its key
# file holds (a checksum), logs a line for SIGUSR1, and a shutdown line and
# status 0 for SIGTERM, as quorvane does.
cat >"$r/opt/sbin/quorvane" <<'EOF'
#!/bin/sh
for a; do case $a in -key-file=*) key=${a#-key-file=} ;; esac; done
name=$(basename "$key" .key)
echo "$(id -u):$(id -g) $*" >"/tmp/$name.args"
md5sum <"$key" >"/tmp/$name.keysum"
trap 'echo "[stand-in] Counters" >&2' USR1
trap 'echo "[stand-in] Shutting down..." >&2; exit 0' TERM
echo "[stand-in] Ready" >&2
while :; do sleep 1 & wait $!; done
EOF
chmod 755 "$r/opt/sbin/quorvane"
ent() { run "$r" -- /opt/etc/init.d/S99quorvane "$@"; }
# wait_for WHAT TEST...: up to 15 s for TEST to hold.
wait_for() {
  local what=$1 i; shift
  for i in $(seq 1 150); do "$@" && return 0; sleep 0.1; done
  fail "Entware: $what: $(cat "$r/log" 2>/dev/null)"
}
run "$r" -- /bin/sh /tmp/postinst configure || fail "Entware postinst exited with $?"
[ -z "$(ls -A "$r/opt/var/run")" ] || fail "Entware postinst started something with no relay enabled"
sed -i 's/^ENABLED=no/ENABLED=yes/; s/^FORWARD=.*/FORWARD=203.0.113.10:51821/' "$r/opt/etc/quorvane/vpn.conf"
(umask 077; head -c 24 /dev/urandom | base64 >"$r/opt/etc/quorvane/vpn.key")
ent start >/dev/null || fail "Entware start exited with $?: $(cat "$r/stderr")"
run_dir=$r/opt/var/run/quorvane
wait_for "the relay did not start" grep -q 'quorvane-vpn: \[stand-in\] Ready' "$r/log"
[ "$(cat "$r/tmp/vpn.args")" = "65534:65534 -mode=client -listen=127.0.0.1:51821 -forward=203.0.113.10:51821 -key-file=/opt/var/run/quorvane/vpn.key" ] ||
  fail "Entware: the relay ran as: $(cat "$r/tmp/vpn.args")"
[ "$(cat "$r/tmp/vpn.keysum")" = "$(md5sum <"$r/opt/etc/quorvane/vpn.key")" ] || fail "Entware: the relay read another key"
[ "$(stat -c '%a %u %g' "$run_dir") $(stat -c '%a %u %g' "$run_dir/vpn.key")" = "750 0 65534 400 65534 65534" ] ||
  fail "Entware: run directory and copy: $(ls -la "$run_dir")"
! grep -qF "$(cat "$r/opt/etc/quorvane/vpn.key")" "$r/log" "$r/tmp/vpn.args" || fail "Entware: the key text is in the log or arguments"
ent check | grep alive >/dev/null || fail "Entware: check does not say alive"
ent start | grep 'already running' >/dev/null || fail "Entware: a second start did not see it running"
[ "$(grep -c 'Ready' "$r/log")" -eq 1 ] || fail "Entware: a second start started another relay"
ent counters >/dev/null
wait_for "counters not logged" grep -q 'quorvane-vpn: \[stand-in\] Counters' "$r/log"
# The relay dies: its supervisor starts it again 5 s later, with a log line.
read -r relay <"$run_dir/vpn.relay"
kill -KILL "$relay"
wait_for "no line about the exit" grep -q 'quorvane-vpn: relay vpn exited with status 137; starting it again in 5 s' "$r/log"
ready_twice() { [ "$(grep -c 'Ready' "$r/log")" -eq 2 ]; }
wait_for "not started again" ready_twice
read -r supervisor <"$run_dir/vpn.pid"
ent stop | grep done >/dev/null || fail "Entware: stop did not say done"
! kill -0 "$supervisor" 2>/dev/null || fail "Entware: the supervisor outlived stop"
wait_for "no shutdown line" grep -q 'quorvane-vpn: \[stand-in\] Shutting down\.\.\.' "$r/log"
[ ! -e "$run_dir/vpn.key" ] && [ ! -e "$run_dir/vpn.pid" ] || fail "Entware: stop left $(ls "$run_dir")"
ent check >/dev/null && fail "Entware: check says alive after stop"
say "Entware: relay as nobody with its own key copy, log, counters, respawn after 5 s, stop"

# What it refuses, one relay at a time (the first row is the control).
#   label | key mode | conf change | message
cases=(
  "sound|600||"
  "key open to others|644||is open to group or others (-rw-r--r--): chmod 600"
  "no key|none||no key file /opt/etc/quorvane/vpn.key"
  "no such user|600|RELAY_USER=nosuch|no user nosuch in /opt/etc/passwd or /etc/passwd"
  "root as the user|600|RELAY_USER=root|user root has uid 0"
  "no such mode|600|MODE=relay|MODE must be client or server, not 'relay'"
)
for row in "${cases[@]}"; do
  IFS='|' read -r label keymode change message <<<"$row"
  : >"$r/log"
  cp "$root/packaging/entware/vpn.conf" "$r/opt/etc/quorvane/vpn.conf"
  printf 'ENABLED=yes\n%s\n' "$change" >>"$r/opt/etc/quorvane/vpn.conf"
  rm -f "$r/opt/etc/quorvane/vpn.key"
  [ "$keymode" = none ] || { (umask 077; echo key >"$r/opt/etc/quorvane/vpn.key"); chmod "$keymode" "$r/opt/etc/quorvane/vpn.key"; }
  ent start vpn >/dev/null 2>&1 || true
  if [ -z "$message" ]; then
    wait_for "$label: not started" grep -q 'Ready' "$r/log"
    ent stop vpn >/dev/null
  else
    line=$(grep -F 'quorvane: relay vpn: ' "$r/log" || true)
    grep -qF "$message" <<<"$line" && grep -q '; not started$' <<<"$line" || fail "Entware: $label: log: $(cat "$r/log")"
    [ ! -e "$run_dir/vpn.pid" ] || fail "Entware: $label: started anyway"
  fi
done
# The package scripts: prerm stops the relays; with IPKG_INSTROOT set
# neither script does anything.
sed -i 's/^MODE=relay/MODE=client/' "$r/opt/etc/quorvane/vpn.conf"
chmod 600 "$r/opt/etc/quorvane/vpn.key"
: >"$r/log"
run "$r" IPKG_INSTROOT=/elsewhere -- /bin/sh /tmp/postinst configure
[ ! -e "$run_dir/vpn.pid" ] || fail "Entware postinst with IPKG_INSTROOT started a relay"
run "$r" -- /bin/sh /tmp/postinst configure
wait_for "postinst did not start the enabled relay" grep -q 'Ready' "$r/log"
run "$r" IPKG_INSTROOT=/elsewhere -- /bin/sh /tmp/prerm remove
ent check >/dev/null || fail "Entware prerm with IPKG_INSTROOT stopped the relay"
run "$r" -- /bin/sh /tmp/prerm remove
ent check >/dev/null && fail "Entware prerm left the relay running"
say "Entware: refusals logged; postinst starts and prerm stops, only without IPKG_INSTROOT"
say "ok"
