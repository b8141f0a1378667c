#!/usr/bin/env bash
# Installs every Debian package Velmoran needs to build, test and run.
# Only what is missing is installed; apt-get update runs at most once.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config ninja-build
  clang libclang-rt-14-dev
  libsqlite3-dev nlohmann-json3-dev libssl-dev libutf8proc-dev libre2-dev
  libcurl4-openssl-dev nettle-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-speech-dev qt6-declarative-dev
  # Qt's own texts (the standard dialogs) in Chinese.
  qt6-translations-l10n
  libqt6texttospeech6 qt6-speech-speechd-plugin speech-dispatcher
  libcanberra-dev sound-theme-freedesktop
  libxcb1-dev libxcb-keysyms1-dev libxcb-xfixes0-dev libx11-xcb-dev
  libxcb-screensaver0-dev
  fonts-noto-cjk
  openssl xdg-utils libglib2.0-bin
  dbus dbus-bin dunst xvfb xauth xdotool x11-utils openbox at-spi2-core
  # An XEmbed tray for the tray item's tests.
  trayer
  # The window managers the island's tests run under, and the pager they
  # switch desktops with.
  i3-wm kwin-x11 xfwm4 fluxbox icewm metacity wmctrl
  # A screen locker the island must never show above.
  i3lock
  # A compositing manager the approval shortcut must keep working under.
  picom
  # A Wayland session beside an X display, for the platform choice tests.
  weston qt6-wayland
)

# Node and npm install the Codex CLI the tests talk to; a Node from elsewhere
# that brings its own npm is used as it is.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
