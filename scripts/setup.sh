#!/usr/bin/env bash
# Installs everything the build, the app and the tests need. Idempotent:
# a second run checks and skips, so it is cheap to call before every build.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev
  libhidapi-dev libudev-dev libasound2-dev libssl-dev libcurl4-openssl-dev
  libboost-dev nlohmann-json3-dev libkissfft-dev libpulse-dev pulseaudio libbrotli-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxext-dev libxrandr-dev
  gnome-keyring
  emscripten node-acorn
  clang-14 libclang-rt-14-dev lld-14 clang-format clang-tidy
  lintian desktop-file-utils appstream librsvg2-bin udev
  xvfb xauth webkit2gtk-driver dbus-x11 dbus-daemon at-spi2-core fonts-wqy-microhei x11-utils libglib2.0-bin
  gstreamer1.0-tools gstreamer1.0-plugins-good
  nodejs npm
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm may come from outside Debian (as on the build machines); keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: Debian packages present"
fi

# npm ci only when the lock file changed since the last install.
stamp=ui/node_modules/.veltrix-lock-stamp
lock_sum=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "setup: npm ci"
  (cd ui && npm ci --no-audit --no-fund)
  echo "$lock_sum" > "$stamp"
else
  echo "setup: npm packages present"
fi
