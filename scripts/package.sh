#!/usr/bin/env bash
# Builds the Debian package: a release build of veltrix and veltrix-cli with
# the desktop entry, icons, AppStream metainfo, udev rule and manual pages.
# Usage: scripts/package.sh [OUTDIR]        (default build/package/deb)
# Prints the path of the .deb last. The page comes from ui/dist (or
# VELTRIX_UI_DIST=<dir>); build it first (scripts/build.sh does).
# The build tree is build/package with its own bin folder, so a dev or
# sanitizer binary in build/bin never ends up in the package.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
jobs=${VELTRIX_JOBS:-$(nproc)}
tree=build/package
out=${1:-$tree/deb}
ui_dist=$(realpath -m "${VELTRIX_UI_DIST:-ui/dist}")
maintainer=${VELTRIX_MAINTAINER:-Halvik Studio <veltrix@halvik.studio>}
id=studio.halvik.veltrix

if [ ! -f "$ui_dist/index.html" ]; then
  echo "package: no UI bundle at $ui_dist (cd ui && npm run build)" >&2
  exit 1
fi

# Debian's hardening flags (dpkg-buildflags) without its -g -O2: the preset
# sets the optimisation, and the package ships stripped binaries.
harden="-ffile-prefix-map=$PWD=. -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
cmake --preset release -B "$tree" \
  -DVELTRIX_BIN_DIR="$PWD/$tree/bin" -DVELTRIX_BUILD_TESTS=OFF -DVELTRIX_BUILD_BENCH=OFF \
  -DVELTRIX_UI_DIST="$ui_dist" "-DCMAKE_C_FLAGS=$harden" "-DCMAKE_CXX_FLAGS=$harden" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now" >/dev/null
cmake --build "$tree" -j "$jobs" --target veltrix veltrix-cli

# The one version: project(VERSION) in CMakeLists.txt, as this build saw it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
arch=$(dpkg --print-architecture)
metainfo=packaging/$id.metainfo.xml
news=$(appstreamcli metainfo-to-news --format text "$metainfo" -)
newest=$(sed -n '1s/^Version //p' <<<"$news")
if [ "$newest" != "$version" ]; then
  echo "package: the newest release in $metainfo is '$newest', the project is $version: add its release notes" >&2
  exit 1
fi
released=$(sed -n 's/^Released: //p' <<<"$news" | head -n 1)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -u -d "$released" +%s)}

work=$tree/deb-work
root=$work/root
rm -rf "$work"
mkdir -p "$root" "$out"

install -D -m 0755 "$tree/bin/veltrix" "$root/usr/bin/veltrix"
install -D -m 0755 "$tree/bin/veltrix-cli" "$root/usr/bin/veltrix-cli"
# As dh_strip does.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/veltrix" "$root/usr/bin/veltrix-cli"

install -D -m 0644 packaging/$id.desktop "$root/usr/share/applications/$id.desktop"
install -D -m 0644 "$metainfo" "$root/usr/share/metainfo/$id.metainfo.xml"
install -D -m 0644 packaging/70-veltrix.rules "$root/usr/lib/udev/rules.d/70-veltrix.rules"
install -D -m 0644 packaging/$id.svg "$root/usr/share/icons/hicolor/scalable/apps/$id.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  dir=$root/usr/share/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" -o "$dir/$id.png" packaging/$id.svg
  chmod 0644 "$dir/$id.png"
done
mkdir -p "$root/usr/share/man/man1" "$root/usr/share/doc/veltrix"
for page in veltrix veltrix-cli; do
  gzip -9n <"packaging/man/$page.1" >"$root/usr/share/man/man1/$page.1.gz"
done
install -m 0644 packaging/debian/copyright "$root/usr/share/doc/veltrix/copyright"

# The changelog is the metainfo's release notes, one entry per release.
awk -v maint="$maintainer" '
  function close_entry() { if (ver != "") { cmd = "date -u -R -d " day; cmd | getline stamp; close(cmd);
    printf "\n -- %s  %s\n\n", maint, stamp } }
  /^Version / { close_entry(); ver = $2; printf "veltrix (%s) unstable; urgency=medium\n\n", ver; next }
  /^Released: / { day = $2; next }
  /^~+$/ || /^$/ { next }
  { sub(/^ *\* /, ""); printf "  * %s\n", $0 }
  END { close_entry() }' <<<"$news" | sed '$d' | gzip -9n >"$root/usr/share/doc/veltrix/changelog.gz"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

# Runtime libraries from the binaries; xdg-utils opens links and downloaded
# updates; the portal gives the desktop's own file chooser (GTK's otherwise).
mkdir -p "$work/debian"
printf 'Source: veltrix\n\nPackage: veltrix\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O -eroot/usr/bin/veltrix -eroot/usr/bin/veltrix-cli 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
installed_size=$(du -sk --apparent-size "$root" | cut -f1)

mkdir -p "$root/DEBIAN"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
# The colour-emoji font: the keymap's media keys are labelled with emoji ("🔊+"), empty boxes without it.
cat >"$root/DEBIAN/control" <<EOF
Package: veltrix
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $shlibs, xdg-utils
Recommends: xdg-desktop-portal, xdg-desktop-portal-gtk | xdg-desktop-portal-backend, fonts-noto-color-emoji
Suggests: gnome-keyring
Section: utils
Priority: optional
Homepage: https://veltrix.halvik.studio/
Description: configurator for Kivo analog keypads and Orlo keyboards
 Veltrix sets up the Kivo V2, V2 SE and V3 analog (Hall-effect) keypads and
 the Orlo keyboard over USB: key maps with layers, actuation points, dead
 zones, rapid trigger, response curves, SOCD pairs, macros and calibration.
 It also updates their firmware and bootloaders and drives their lighting
 and the V3's secondary screen.
 .
 The package gives the user at the machine access to the keypads through a
 udev rule, and includes veltrix-cli for scripts.
EOF
install -m 0755 packaging/debian/postinst packaging/debian/postrm "$root/DEBIAN/"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$out/veltrix_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package: $(du -k "$deb" | cut -f1) KiB, installed $installed_size KiB"
echo "$deb"
