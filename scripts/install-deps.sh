#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulated site need.
# Safe to run again: it only calls apt when something is missing.
set -euo pipefail

PKGS=(
  cmake ninja-build g++ make pkg-config ccache clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  nlohmann-json3-dev libsimdjson-dev libprotobuf-dev protobuf-compiler
  libfmt-dev libre2-dev libgumbo-dev zlib1g-dev libturbojpeg0-dev libpng-dev libwebp-dev libstb-dev
  ffmpeg fonts-wqy-microhei
  python3 python3-pytest python3-aiohttp python3-websockets python3-protobuf
  python3-cryptography python3-pytest-xdist openssl ca-certificates
  libboost-dev chromium chromium-driver python3-selenium
  dpkg-dev file adduser systemd groff-base
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Burned danmu ask for "Microsoft YaHei"; this alias resolves it to the CJK font above.
FONT_CONF_SRC="$(dirname "$0")/fontconfig/64-zelvolive-cjk.conf"
FONT_CONF=/etc/fonts/conf.d/64-zelvolive-cjk.conf
if ! cmp -s "$FONT_CONF_SRC" "$FONT_CONF"; then
  if [ "$(id -u)" -eq 0 ]; then install -D -m 0644 "$FONT_CONF_SRC" "$FONT_CONF"
  elif command -v sudo >/dev/null; then sudo install -D -m 0644 "$FONT_CONF_SRC" "$FONT_CONF"
  else echo "需要 root 权限或 sudo 来安装 $FONT_CONF" >&2; exit 1
  fi
fi

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "需要 root 权限或 sudo 来安装：${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
