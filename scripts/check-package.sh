#!/usr/bin/env bash
# Checks a built Debian package: the ecosystem's validators (desktop-file-validate,
# appstreamcli, lintian, udevadm), the maintainer scripts, then an install with
# `dpkg --root` into a scratch folder, where veltrix and veltrix-cli run as an
# ordinary user, and a purge that must leave nothing behind. Never installs
# into the running system.
# Usage: scripts/check-package.sh [PACKAGE.deb]   (default: what scripts/package.sh built)
set -uo pipefail
cd "$(dirname "$0")/.."
deb=${1:-$(ls -t build/package/deb/veltrix_*.deb 2>/dev/null | head -n 1)}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "check-package: no package (scripts/package.sh builds one)" >&2
  exit 1
fi
id=studio.halvik.veltrix
failed=()
check() {
  local name=$1
  shift
  echo "-- $name"
  if ! "$@"; then
    echo "   FAILED: $name"
    failed+=("$name")
  fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
files=$scratch/files
dpkg-deb -x "$deb" "$files"
dpkg-deb -e "$deb" "$scratch/control"
version=$(dpkg-deb -f "$deb" Version)
echo "check-package: $deb ($version), $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"

# --- the ecosystem's validators
check "desktop entry (desktop-file-validate)" desktop-file-validate "$files/usr/share/applications/$id.desktop"
check "AppStream metainfo (appstreamcli validate)" \
  appstreamcli validate --no-net "$files/usr/share/metainfo/$id.metainfo.xml"
# Warnings are listed (see packaging/README.md for the ones kept); errors fail.
check "lintian (no errors)" lintian --fail-on error --allow-root --tag-display-limit 0 "$deb"

udev_rule() {
  local rule=$files/usr/lib/udev/rules.d/70-veltrix.rules
  grep -q 'TAG+="uaccess"' "$rule" && grep -qi '5d3e' "$rule" || {
    echo "   the rule does not tag vendor 0x5D3E with uaccess"
    return 1
  }
  if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify --resolve-names=never "$rule"
    return
  fi
  # systemd < 253 has no verify: let `udevadm test` parse the rule in a private
  # mount namespace (its own /etc/udev/rules.d, /run and /dev, so it changes nothing).
  local log=$scratch/udev-test.log
  if ! unshare -m sh -c 'mount --bind "$1" /etc/udev/rules.d && mount -t tmpfs tmpfs /run &&
      mount -t tmpfs tmpfs /dev && udevadm test --action=add /sys/devices/virtual/mem/null' \
      sh "$(dirname "$rule")" >"$log" 2>&1; then
    if ! grep -q 'Reading rules file' "$log"; then
      echo "   skipped: no private mount namespace here ($(tail -n 1 "$log"))"
      return 0
    fi
  fi
  grep -q 'Reading rules file: /etc/udev/rules.d/70-veltrix.rules' "$log" || {
    echo "   udevadm test did not read the rule"
    return 1
  }
  if grep '70-veltrix.rules:[0-9]' "$log"; then return 1; fi
  echo "   udevadm test parsed the rule without complaint"
}
check "udev rule (udevadm)" udev_rule

manual_pages() {
  local page warnings ok=0
  for page in veltrix veltrix-cli; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$files/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
      echo "$warnings"
      ok=1
    fi
  done
  return $ok
}
check "manual pages (man --warnings)" manual_pages

# --- contents
contents() {
  local ok=0 f size dims
  for f in usr/bin/veltrix usr/bin/veltrix-cli usr/lib/udev/rules.d/70-veltrix.rules \
    usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/doc/veltrix/copyright usr/share/doc/veltrix/changelog.gz \
    usr/share/man/man1/veltrix.1.gz usr/share/man/man1/veltrix-cli.1.gz; do
    [ -f "$files/$f" ] || {
      echo "   missing /$f"
      ok=1
    }
  done
  for size in 16 22 24 32 48 64 128 256 512; do
    f=$files/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
    dims=$(file -b "$f" 2>/dev/null | grep -o '[0-9]* x [0-9]*')
    [ "$dims" = "$size x $size" ] || {
      echo "   icon ${size}x${size}: ${dims:-missing}"
      ok=1
    }
  done
  # A sanitizer or debug build must never ship.
  if readelf -d "$files/usr/bin/veltrix" "$files/usr/bin/veltrix-cli" | grep -E 'lib(a|ub|t)san'; then
    echo "   a sanitizer build was packaged"
    ok=1
  fi
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for dep in libwebkit2gtk-4.1-0 libhidapi-hidraw0 xdg-utils; do
    grep -q "$dep" <<<"$depends" || {
      echo "   Depends lacks $dep: $depends"
      ok=1
    }
  done
  return $ok
}
check "package contents" contents

# Every screenshot the metainfo names is in packaging/screenshots, at the size it states.
screenshots() {
  local ok=0 w h url file dims
  while read -r w h url; do
    file=packaging/screenshots/${url##*/}
    dims=$(file -b "$file" 2>/dev/null | grep -o '[0-9]* x [0-9]*')
    [ "$dims" = "$w x $h" ] || {
      echo "   $url: packaging/screenshots has ${dims:-no such file}, the metainfo says $w x $h"
      ok=1
    }
  done < <(sed -n 's/.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">\([^<]*\)<.*/\1 \2 \3/p' \
    "$files/usr/share/metainfo/$id.metainfo.xml")
  return $ok
}
check "metainfo screenshots" screenshots

# One version everywhere: CMakeLists.txt, the package, the metainfo's newest release, the app.
versions() {
  local project newest app
  project=$(sed -n 's/^project(veltrix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  newest=$(appstreamcli metainfo-to-news --format text "$files/usr/share/metainfo/$id.metainfo.xml" - | sed -n '1s/^Version //p')
  app=$(echo '{"id":1,"cmd":"app_version"}' | timeout 30 "$files/usr/bin/veltrix" --headless --demo 2>/dev/null)
  echo "   CMakeLists.txt $project, package $version, metainfo $newest, app_version $app"
  [ "$project" = "$version" ] && [ "$newest" = "$version" ] && [ "$app" = "{\"id\":1,\"ok\":\"$version\"}" ]
}
check "one version" versions

# --- maintainer scripts, with a recording udevadm and a udev control socket
# in a private /run (outside it they must do nothing and succeed).
maintainer_scripts() {
  local bin=$scratch/fake-bin log=$scratch/udevadm.log
  mkdir -p "$bin"
  printf '#!/bin/sh\necho "$*" >>%s\n' "$log" >"$bin/udevadm"
  chmod 0755 "$bin/udevadm"
  : >"$log"
  # No udev running (a container, a chroot): nothing to reload.
  if ! unshare -m sh -c 'mount -t tmpfs tmpfs /run && PATH="$1:$PATH" sh "$2" configure && PATH="$1:$PATH" sh "$3" remove' \
    sh "$bin" "$scratch/control/postinst" "$scratch/control/postrm" 2>/dev/null; then
    if [ ! -s "$log" ] && ! unshare -m true 2>/dev/null; then
      echo "   skipped: no private mount namespace here"
      return 0
    fi
    echo "   the scripts failed without udev"
    return 1
  fi
  [ -s "$log" ] && {
    echo "   udevadm was called without udev running: $(cat "$log")"
    return 1
  }
  unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/udev &&
    python3 -c "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" /run/udev/control &&
    PATH="$1:$PATH" sh "$2" configure && PATH="$1:$PATH" sh "$3" remove && PATH="$1:$PATH" sh "$3" upgrade' \
    sh "$bin" "$scratch/control/postinst" "$scratch/control/postrm" || return 1
  local want='control --reload-rules
trigger --subsystem-match=hidraw --action=change
control --reload-rules
trigger --subsystem-match=hidraw --action=change'
  [ "$(cat "$log")" = "$want" ] || {
    echo "   udevadm calls (configure, then remove, then upgrade):"
    sed 's/^/     /' "$log"
    return 1
  }
}
check "maintainer scripts" maintainer_scripts

# --- install into a scratch root, run as an ordinary user, purge
sysroot=$scratch/root
run_as_user() {
  # As the user who would start it from the menu: not root.
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
      env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" PATH=/usr/bin:/bin "$@"
  else
    env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$@"
  fi
}
installed() {
  mkdir -p "$sysroot/var/lib/dpkg/info" "$sysroot/var/lib/dpkg/updates" "$scratch/home"
  touch "$sysroot/var/lib/dpkg/status"
  chmod 0777 "$scratch/home"
  # Its dependencies are the host's; the scripts see DPKG_ROOT and leave the host's udev alone.
  dpkg --root="$sysroot" --force-depends --force-script-chrootless --force-not-root \
    --log=/dev/null -i "$deb" >"$scratch/dpkg.log" 2>&1 || {
    cat "$scratch/dpkg.log"
    return 1
  }
  [ "$(dpkg-query --root="$sysroot" -W -f='${Status} ${Version}' veltrix)" = "install ok installed $version" ]
}
check "dpkg --root install" installed

headless() {
  local out
  echo "   as user $(run_as_user id -un)"
  out=$(printf '%s\n' '{"id":1,"cmd":"app_version"}' '{"id":2,"cmd":"hid_list_devices"}' |
    run_as_user timeout 30 "$sysroot/usr/bin/veltrix" --headless --demo 2>&1)
  echo "$out" | sed 's/^/   /' | cut -c1-160
  grep -qx "{\"id\":1,\"ok\":\"$version\"}" <<<"$out" &&
    grep '"id":2' <<<"$out" | grep -q '"vendorId":23870'
}
check "veltrix --headless --demo as a user" headless

cli() {
  local out
  out=$(run_as_user timeout 60 "$sysroot/usr/bin/veltrix-cli" --sim v3 ping 2>&1) || {
    echo "$out"
    return 1
  }
  echo "$out" | tr -d '\n ' | cut -c1-160 | sed 's/^/   /'
  echo
  # And one real round trip through the simulated device.
  run_as_user timeout 60 "$sysroot/usr/bin/veltrix-cli" --sim v3 --json config get | grep -q '{'
}
check "veltrix-cli --sim v3 ping as a user" cli

purged() {
  dpkg --root="$sysroot" --force-script-chrootless --force-not-root --log=/dev/null --purge veltrix >/dev/null ||
    return 1
  local left
  left=$(cd "$sysroot" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
    -not -path './var/lib/dpkg/*')
  [ -z "$left" ] || {
    echo "   left behind:"
    echo "$left" | sed 's/^/     /'
    return 1
  }
  ! ls "$sysroot/var/lib/dpkg/info/" | grep -q '^veltrix\.'
}
check "purge leaves nothing behind" purged

echo
if [ "${#failed[@]}" -gt 0 ]; then
  echo "check-package: FAILED: ${failed[*]}"
  exit 1
fi
echo "check-package: all checks passed"
