#!/usr/bin/env bash
# Builds a release with Debian's hardening flags and makes the Debian package
# tarvolin-dederu_<version>_<arch>.deb in the repository folder, or in the folder given
# as the first argument. DEDERU_PACKAGE_BUILD_DIR chooses the build folder, relative to
# the repository (build-package by default). Prints the package's path as its last line.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out_dir=$(realpath -m "${1:-$repo}")
cd "$repo"
scripts/install-deps.sh package
build_dir=${DEDERU_PACKAGE_BUILD_DIR:-build-package}

# Debian's flags for a hardened build (stack protector, fortified functions, read-only
# relocations, immediate binding); CMake does not read CPPFLAGS, so they join the
# compiler flags. --as-needed keeps libraries the programs do not use out of Depends.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS) -Wl,--as-needed"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDEDERU_BUILD_TESTS=OFF \
  -DDEDERU_MAN_PAGE=ON "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build_dir"

rm -rf "$build_dir/cpack"
cpack --config "$build_dir/CPackConfig.cmake" -B "$build_dir/cpack" >/dev/null
debs=("$build_dir"/cpack/*.deb)
if ((${#debs[@]} != 1)); then
  echo "package.sh: expected one package in $build_dir/cpack, found ${#debs[@]}" >&2
  exit 1
fi
mkdir -p "$out_dir"
mv -f "${debs[0]}" "$out_dir/"
echo "$out_dir/$(basename "${debs[0]}")"
