#!/usr/bin/env bash
# Installs the Debian packages the program needs; with "package", also what making its
# Debian package needs; with "test", also its test peers and the package's checkers.
# Quiet and quick when everything is already there: apt-get update runs only when
# something is missing.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev libfmt-dev nlohmann-json3-dev libdcmtk-dev libcurl4-openssl-dev libidn2-dev libssl-dev libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libzstd-dev ca-certificates fonts-noto-color-emoji
)
package_pkgs=(dpkg-dev help2man gzip)
test_pkgs=(
  libgtest-dev libgmock-dev googletest clang clang-format libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-tidy-16
  dcmtk orthanc python3 python3-pydicom python3-numpy
  xvfb xauth dbus-daemon webkit2gtk-driver chromium chromium-driver python3-gi gir1.2-atspi-2.0 at-spi2-core
  poppler-utils
  7zip zip unzip xz-utils zstd libarchive-tools busybox psmisc openssl curl time sqlite3
  lintian desktop-file-utils appstream debootstrap util-linux
)

want=("${build_pkgs[@]}")
case "${1:-}" in
  package) want+=("${package_pkgs[@]}") ;;
  test) want+=("${package_pkgs[@]}" "${test_pkgs[@]}") ;;
esac
# Node.js 20 or newer builds the page; only fall back to Debian's when none is there.
if ! command -v node >/dev/null 2>&1; then want+=(nodejs npm); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
