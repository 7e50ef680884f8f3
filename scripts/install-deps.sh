#!/usr/bin/env bash
# Installs the Debian packages the build and the tests use. Quick when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libpcre2-dev libssl-dev libfmt-dev libicu-dev libyaml-cpp-dev libyaml-dev
  libcpp-httplib-dev libcurl4-openssl-dev zlib1g-dev libboost-dev libsodium-dev libplist-dev libarchive-dev
  libtomlplusplus-dev libfreetype-dev libpng-dev fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth dbus-daemon
  python3 iproute2 openssl sudo
  clang libclang-rt-dev
  nodejs chromium fonts-noto-cjk
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

# Debian's npm is a package of its own; a nodejs that carries npm needs none.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
    # No sudo ticket outlives this script, a failed install included.
    trap 'sudo -k' EXIT
  fi
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  # What runs next (the page's npm packages) gets no root.
  if [ ${#sudo_cmd[@]} -ne 0 ]; then
    sudo -k
  fi
fi

# The page's npm packages, exactly as locked; again only when the lock changed since the last run.
ui_dir="$(cd "$(dirname "$0")/../ui" && pwd)"
if ! cmp -s "$ui_dir/package-lock.json" "$ui_dir/node_modules/.quorvine-installed-lock.json"; then
  echo "install-deps: installing the page's npm packages"
  (cd "$ui_dir" && npm ci --no-audit --no-fund)
  cp "$ui_dir/package-lock.json" "$ui_dir/node_modules/.quorvine-installed-lock.json"
fi
