#!/usr/bin/env bash
# The signing keys of a build made by an ordinary user, held by root: made and used as root in a
# folder only root reads (/var/lib/quorvine/signing/<build>), so that no program of that user can
# sign code that root (the helper, launchd) trusts. Root runs nothing of the user's tree here but
# its own copies, made at the first set-up: this script, the signing tool, launchd and the tools
# the helper runs. What root trusts is the tree as it stands when its set-up (scripts/run.sh)
# signs it; no build asks for root. Run as root, or as the user through sudo (it asks sudo itself,
# without a prompt):
#
#   root-signing.sh keys BUILD       makes the key pairs once; prints the build's settings
#                                    (QUORVINE_CODESIGN_PUBLIC_KEY=…, QUORVINE_UPDATE_PUBLIC_KEY=…)
#   root-signing.sh sign BUILD TEAM  signs BUILD's bundle (each executable under its identifier,
#                                    then the bundle) for TEAM, as the bundle's owner
#   root-signing.sh renew BUILD TEAM takes this script, the signing tool, launchd and the helper's
#                                    tools from the tree again (an administrator's decision to
#                                    trust it as it is now), then signs
#   root-signing.sh launchd BUILD [--while PID]
#                                    runs launchd as root from root's copy
set -euo pipefail
umask 022

usage() {
  echo "usage: root-signing.sh (keys BUILD | sign BUILD TEAM | renew BUILD TEAM |" \
    "launchd BUILD [--while PID])" >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
build=$(cd "$2" && pwd -P)
shift 2
store_base=/var/lib/quorvine/signing
store=$store_base/$(printf '%s' "$build" | sha256sum | cut -c1-16)

if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    echo "root-signing.sh: the build's keys are root's; run scripts/run.sh, or 'sudo -v' first" >&2
    exit 1
  fi
  # Root's own copy once there is one: root never runs this file of the user's tree again.
  if sudo -n test -x "$store/root-signing.sh"; then
    exec sudo -n "$store/root-signing.sh" "$command" "$build" "$@"
  fi
  exec sudo -n bash "$(cd "$(dirname "$0")" && pwd -P)/root-signing.sh" "$command" "$build" "$@"
fi

# A folder of root's that nobody else may enter, each folder above it root's and closed to writers.
install -d -m 0755 -o root -g root /var/lib/quorvine
install -d -m 0700 -o root -g root "$store_base" "$store"
for folder in /var /var/lib /var/lib/quorvine "$store_base" "$store"; do
  if [ -L "$folder" ] || [ "$(stat -c %u "$folder")" != 0 ] ||
    [ $((0$(stat -c %a "$folder") & 022)) -ne 0 ]; then
    echo "root-signing.sh: $folder is not root's alone" >&2
    exit 1
  fi
done

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# Takes a copy of the tree's file SOURCE as root's DESTINATION (mode MODE): only a regular file,
# looked at before it is opened, never through a link in its place, and never larger than the
# bound; a FIFO, a device, a socket or a file under the user's write lease is refused at once
# instead of holding root.
# Written beside the destination and moved into place.
take_file() {
  local source=$1 destination=$2 mode=$3 temporary
  if [ ! -d "$(dirname "$destination")" ]; then
    install -d -m 0755 -o root -g root "$(dirname "$destination")"
  fi
  temporary=$(mktemp "$(dirname "$destination")/.take.XXXXXX")
  if ! python3 - "$source" "$temporary" <<'COPY'; then
import os, stat, sys
source, destination = sys.argv[1], sys.argv[2]
limit = 512 * 1024 * 1024
try:
    looked = os.open(source, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC)
    info = os.fstat(looked)
    if not stat.S_ISREG(info.st_mode):
        sys.exit(f"root-signing.sh: {source}: not a regular file")
    if info.st_size > limit:
        sys.exit(f"root-signing.sh: {source}: larger than {limit} bytes")
    # Without waiting: a write lease of the user's fails the open at once.
    reading = os.open(f"/proc/self/fd/{looked}", os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    os.set_blocking(reading, True)
    with os.fdopen(reading, "rb") as original, open(destination, "wb") as copy:
        left = info.st_size
        while left > 0:
            chunk = original.read(min(left, 1 << 20))
            if not chunk:
                sys.exit(f"root-signing.sh: {source}: changed while it was copied")
            copy.write(chunk)
            left -= len(chunk)
        if original.read(1):
            sys.exit(f"root-signing.sh: {source}: changed while it was copied")
except OSError as error:
    sys.exit(f"root-signing.sh: {source}: {error.strerror}")
COPY
    rm -f "$temporary"
    exit 1
  fi
  chown root:root "$temporary"
  chmod "$mode" "$temporary"
  mv -f "$temporary" "$destination"
}

make_keys() {
  local new
  new=$(mktemp -d "$store/.new.XXXXXX")
  # Ed25519 from the system's OpenSSL: the private key's last 32 bytes are its seed, the public
  # key's last 32 bytes the key itself.
  openssl genpkey -algorithm ed25519 -outform DER -out "$new/code.der"
  openssl genpkey -algorithm ed25519 -outform DER -out "$new/update.der"
  for name in code update; do
    tail -c 32 "$new/$name.der" >"$new/$name.seed"
    openssl pkey -inform DER -in "$new/$name.der" -pubout -outform DER | tail -c 32 >"$new/$name.pub"
  done
  # Code signing: the libsodium secret key (seed, then public key) in hex.
  printf '%s%s\n' "$(hex "$new/code.seed")" "$(hex "$new/code.pub")" >"$new/signing.key"
  printf '%s\n' "$(hex "$new/code.pub")" >"$new/signing.pub"
  # Update packages, minisign's form: "Ed", a key id, then the key.
  openssl rand 8 >"$new/update.id"
  { printf 'Ed'; cat "$new/update.id" "$new/update.seed" "$new/update.pub"; } >"$new/update.secret"
  base64 -w0 "$new/update.secret" >"$new/update.key"
  echo >>"$new/update.key"
  local id_text line
  id_text=$(od -An -v -tx1 "$new/update.id" | tr -d ' \n' | fold -w2 | tac | tr -d '\n' |
    tr 'a-f' 'A-F')
  line=$({ printf 'Ed'; cat "$new/update.id" "$new/update.pub"; } | base64 -w0)
  printf 'untrusted comment: minisign public key %s\n%s\n' "$id_text" "$line" | base64 -w0 \
    >"$new/update.pub.setting"
  echo >>"$new/update.pub.setting"
  for file in signing.key signing.pub update.key update.pub.setting; do
    mv "$new/$file" "$store/$file"
  done
  rm -rf "$new"
}

# Root's copies of what it runs: this script, the signing tool and launchd, taken from the tree
# once (or again when an administrator renews them).
take_tools() {
  if [ "$0" != "$store/root-signing.sh" ]; then
    take_file "$0" "$store/root-signing.sh" 0700
  fi
  take_file "$build/tools/codesign/quorvine-codesign" "$store/quorvine-codesign" 0700
  take_file "$build/platform-root/sbin/launchd" "$store/quorvine-launchd" 0700
  take_platform_tools
}

# The tools the helper runs as root (its platform root is the user's): launchd names this folder
# to the helper, which runs each under its platform root's name.
take_platform_tools() {
  local tool
  for tool in sbin/ifconfig sbin/route usr/bin/killall; do
    take_file "$build/platform-root/$tool" "$store/tools/$tool" 0755
  done
}

sign() {
  local team=$1
  [ -s "$store/signing.key" ] || {
    echo "root-signing.sh: no keys for $build yet (root-signing.sh keys)" >&2
    exit 1
  }
  case $team in
    '' | *[!A-Za-z0-9._-]*) usage ;;
  esac
  if [ ! -x "$store/quorvine-codesign" ] || [ ! -x "$store/quorvine-launchd" ]; then
    take_tools
  elif [ ! -x "$store/tools/usr/bin/killall" ]; then
    take_platform_tools
  fi
  local bundle=$build/Quorvine.app owner
  owner=$(stat -c '%u:%g' "$bundle")
  if [ "${owner%%:*}" = 0 ]; then
    echo "root-signing.sh: root's own build signs with its own key" >&2
    exit 1
  fi
  # What the bundle carries, each under its own identifier; the bundle last, its executables'
  # signatures being files of it. The tool reads the key and becomes the bundle's owner before it
  # touches a path.
  local operations=() name identifier
  for name in quorvine mihomo quorvine-tun-helper quorvine-login-helper quorvine-desktop.so; do
    case $name in
      quorvine) identifier=com.nolbrek.pallidon ;;
      mihomo) identifier=mihomo ;;
      quorvine-tun-helper) identifier=com.nolbrek.pallidon.tun-helper ;;
      quorvine-login-helper) identifier=com.nolbrek.pallidon.login-helper ;;
      quorvine-desktop.so) identifier=com.nolbrek.pallidon.desktop ;;
    esac
    if [ "$name" = quorvine ] || [ "$name" = mihomo ] || [ -e "$bundle/Contents/MacOS/$name" ]; then
      operations+=(--identifier "$identifier" --executable "$bundle/Contents/MacOS/$name")
    fi
  done
  operations+=(--identifier com.nolbrek.pallidon --bundle "$bundle")
  "$store/quorvine-codesign" --key-fd 3 --as-user "$owner" --team "$team" --developer-id \
    "${operations[@]}" 3<"$store/signing.key"
}

case $command in
  keys)
    [ $# -eq 0 ] || usage
    umask 077
    if [ ! -s "$store/signing.key" ] || [ ! -s "$store/update.key" ]; then
      make_keys
    fi
    [ -x "$store/root-signing.sh" ] || take_file "$0" "$store/root-signing.sh" 0700
    echo "QUORVINE_CODESIGN_PUBLIC_KEY=$(cat "$store/signing.pub")"
    echo "QUORVINE_UPDATE_PUBLIC_KEY=$(cat "$store/update.pub.setting")"
    ;;
  sign)
    [ $# -eq 1 ] || usage
    sign "$1"
    ;;
  renew)
    [ $# -eq 1 ] || usage
    [ "$0" != "$store/root-signing.sh" ] || {
      echo "root-signing.sh: renew runs the tree's own script: sudo bash scripts/root-signing.sh renew" >&2
      exit 1
    }
    take_tools
    sign "$1"
    ;;
  launchd)
    if [ $# -ne 0 ] && { [ $# -ne 2 ] || [ "$1" != --while ]; }; then
      usage
    fi
    [ -x "$store/quorvine-launchd" ] || {
      echo "root-signing.sh: no launchd for $build yet (it is taken when the bundle is signed)" >&2
      exit 1
    }
    QUORVINE_ROOT_TOOLS=$store/tools exec "$store/quorvine-launchd" "$@"
    ;;
  *)
    usage
    ;;
esac
