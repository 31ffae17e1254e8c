#!/bin/sh
# Installs the Debian packages the build and the tests need, once, and the browser tests' driver
# from the npm registry (tests/browser, pinned by its lockfile); a no-op when all are present.
# Run by `make` before configuring, so a fresh machine needs nothing done by hand.
set -e

missing=""
need_cmd() { command -v "$1" >/dev/null 2>&1 || missing="$missing $2"; }
need_cmd cmake cmake
need_cmd ninja ninja-build
need_cmd g++ g++
need_cmd clang++ clang
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || missing="$missing libgmock-dev"
# The independent LZ4 decoder used as an oracle by the archive tests; it must be visible to
# Debian's own interpreter, which is the one the tests call.
/usr/bin/python3 -c 'import lz4.block' >/dev/null 2>&1 || missing="$missing python3-lz4"
# Native calls and callbacks of the native interface.
[ -f /usr/include/x86_64-linux-gnu/ffi.h ] || [ -f /usr/include/ffi.h ] || missing="$missing libffi-dev"
# SQLite and the password hashes of the master server, reached through the native interface.
has_lib() { for f in /usr/lib/*/"$1" /usr/lib/"$1" /lib/*/"$1"; do [ -f "$f" ] && return 0; done; return 1; }
has_lib libsqlite3.so.0 || missing="$missing libsqlite3-0"
has_lib libcrypt.so.1 || missing="$missing libcrypt1"
# The picture library (blobverse64.so) over Debian's PNG and JPEG libraries.
[ -f /usr/include/png.h ] || missing="$missing libpng-dev"
[ -f /usr/include/jpeglib.h ] || missing="$missing libjpeg-dev"
# libFuzzer and the sanitizer runtimes for clang.
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
    || missing="$missing libclang-rt-dev"
# The web client's tests: Debian's Chromium, driven by puppeteer-core under Node.js.
need_cmd chromium chromium
need_cmd node nodejs
need_cmd npm npm

if [ -n "$missing" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "setup: missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq $missing >/dev/null
fi

# The driver's packages, exactly as locked. A copy of the lockfile they were installed from is
# kept beside them, so a changed lockfile means the installation is stale. puppeteer-core never
# downloads a browser; the tests use the system's Chromium.
driver="$(dirname "$0")/../tests/browser"
if ! cmp -s "$driver/package-lock.json" "$driver/node_modules/.installed-lock.json"; then
    echo "setup: installing the browser test driver (npm ci in tests/browser)"
    (cd "$driver" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$driver/package-lock.json" "$driver/node_modules/.installed-lock.json"
fi
