#!/usr/bin/env bash
# Installs the Debian packages quarn needs to build and test, when missing.
# Sourced by scripts/run and scripts/test.

# Prints those of the given packages that are not installed, one a line.
quarn_missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
}

# apt-get install of the given packages, as root or through sudo.
quarn_apt_install() {
  echo "Installing missing packages: $*" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install: $*" >&2; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "$@" >&2
}

quarn_install_deps() {
  local missing
  mapfile -t missing < <(quarn_missing_packages g++ cmake ninja-build pkg-config git \
    ca-certificates libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev libfmt-dev \
    libgtest-dev libgmock-dev libcpp-httplib-dev)
  [ ${#missing[@]} -eq 0 ] && return 0
  quarn_apt_install "${missing[@]}"
}

# Packages only some tests need: a Docker engine and the static busybox its
# test image is made of. Installed when possible; when they cannot be, those
# tests are skipped and everything else goes on.
quarn_install_optional_deps() {
  local missing
  mapfile -t missing < <(quarn_missing_packages docker.io busybox-static)
  [ ${#missing[@]} -eq 0 ] && return 0
  quarn_apt_install "${missing[@]}" ||
    echo "warning: could not install ${missing[*]}; the tests that need them are skipped" >&2
  return 0
}

# What the libFuzzer build in fuzz/ needs (built and run by hand, never by
# CI): clang and its runtime libraries, libFuzzer among them.
quarn_install_fuzz_deps() {
  local missing
  mapfile -t missing < <(quarn_missing_packages clang libclang-rt-dev)
  [ ${#missing[@]} -eq 0 ] && return 0
  quarn_apt_install "${missing[@]}"
}
