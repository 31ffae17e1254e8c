#!/bin/sh
# Installs what `make bench` needs beyond the build: the Lua 5.4 interpreter and LuaJIT, which
# we compare against, and GNU time, which reads each program's peak memory. A no-op when all
# are present.
set -e

missing=""
command -v lua5.4 >/dev/null 2>&1 || missing="$missing lua5.4"
command -v luajit >/dev/null 2>&1 || missing="$missing luajit"
[ -x /usr/bin/time ] || missing="$missing time"

[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "bench: missing packages:$missing (run as root to install them)" >&2
    exit 1
fi
echo "bench: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq $missing >/dev/null 2>&1 || {
    apt-get update -qq
    apt-get install -y -qq $missing >/dev/null
}
