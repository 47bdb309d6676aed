#!/usr/bin/env bash
# Installs what building and testing envelo needs, once: Debian packages, a
# CPython 3.13 interpreter, the project's .venv and its PyPI packages.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(g++ make nlohmann-json3-dev libspdlog-dev libgtest-dev)
VENV=.venv
REQUIREMENTS=requirements-dev.txt

log() { printf '[bootstrap] %s\n' "$*"; }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

apt_updated=0
apt_install() {
    if [ "$apt_updated" -eq 0 ]; then
        log "apt-get update"
        as_root apt-get update -qq
        apt_updated=1
    fi
    log "apt-get install $*"
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$@" >/dev/null
}

# 1. Debian packages
missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then apt_install "${missing[@]}"; fi

# 2. A CPython 3.13 interpreter: on PATH, else pyenv's build, else Debian's.
works() { [ -n "$1" ] && "$1" -c 'import sys, venv; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; }
find_python() {
    local candidate
    candidate=$(command -v python3.13 2>/dev/null || true)
    if works "$candidate"; then echo "$candidate"; return; fi
    if command -v pyenv >/dev/null 2>&1 || [ -d "${PYENV_ROOT:-$HOME/.pyenv}" ]; then
        local root
        root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
        for candidate in "$root"/versions/3.13*/bin/python3.13; do
            if works "$candidate"; then echo "$candidate"; return; fi
        done
    fi
    for candidate in /usr/bin/python3.13 /usr/local/bin/python3.13; do
        if works "$candidate"; then echo "$candidate"; return; fi
    done
}

if [ ! -x "$VENV/bin/python" ] || ! works "$VENV/bin/python"; then
    PYTHON=$(find_python)
    if [ -z "$PYTHON" ]; then
        apt_install python3.13-dev python3.13-venv
        PYTHON=$(find_python)
    fi
    [ -n "$PYTHON" ] || { log "no CPython 3.13 found or installable"; exit 1; }
    log "creating $VENV with $PYTHON"
    rm -rf "$VENV"
    "$PYTHON" -m venv "$VENV"
fi

# 3. PyPI packages, reinstalled only when the requirements change.
stamp="$VENV/.requirements.sha256"
want=$(sha256sum "$REQUIREMENTS" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    log "installing $REQUIREMENTS into $VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r "$REQUIREMENTS"
    echo "$want" > "$stamp"
fi
