#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, installs the
# front end's npm packages and builds the project. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # tool chain
  build-essential cmake ninja-build ccache pkg-config clang git
  libgtest-dev libgmock-dev libbenchmark-dev
  # applies Debian's and our patches to libssh's source (cmake/Libssh.cmake;
  # the build downloads and builds libssh itself, with libssl-dev and
  # zlib1g-dev below)
  patch
  # libraries
  libboost-dev libboost-context-dev freerdp2-dev libwinpr2-dev
  libvterm-dev libsodium-dev libargon2-dev libsecret-1-dev nlohmann-json3-dev
  libcurl4-openssl-dev libcpp-httplib-dev libpng-dev zlib1g-dev libspdlog-dev
  libfmt-dev libssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # serial port listing (USB product/manufacturer, Bluetooth); I/O is termios
  libserialport-dev
  # real peers and tools used by the tests
  openssh-server openssh-client freerdp2-shadow-x11 xvfb xauth socat libx11-dev
  # SSH servers other than OpenSSH (tinysshd runs under socat; AsyncSSH's
  # test server runs under Debian's python3)
  dropbear-bin tinysshd python3-asyncssh
  # the processes the host monitor's script starts are counted with strace
  # (its script is also checked under busybox's sh, installed below)
  strace
  # remote desktop tests paint and read the shadow server's display; the RDP
  # benchmark compares with FreeRDP's own client
  x11-xserver-utils xdotool freerdp2-x11
  # xrdp (alone, no session) for the security negotiation and client info tests
  xrdp
  gnome-keyring dbus dbus-x11 libsecret-tools webkit2gtk-driver putty-tools
  argon2 openssl tmux procps iproute2 python3 fonts-dejavu-core
  # the shells and the GB18030 locale that the agent's rebuilt command lines
  # are run through (bash and dash come with the system)
  ksh mksh zsh locales
  # login shells of the sshd fixture's other test accounts: the agent's
  # commands are checked to run alike whatever the user's login shell is
  fish tcsh csh busybox
  # nslookup, so that a test can tell a DNS query that must never be sent
  bind9-dnsutils
  # the CPU hog beside which bench/flood.mjs measures Ctrl+C during a flood
  stress-ng
  # a CJK font so that window screenshots of the Chinese texts are legible
  fonts-wqy-microhei
)

need_install() {
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 0
  done
  return 1
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if need_install; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi

BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
EXTRA=()
command -v ccache >/dev/null && EXTRA+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# CI only runs the tests: no benchmarks, no debug information.
[ "${CI:-}" = "true" ] && EXTRA+=(-DQARN_WERROR=ON -DQARN_BENCH=OFF -DQARN_DEBUG_INFO=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${EXTRA[@]}" "$@"
cmake --build build
