#!/usr/bin/env bash
# The signing keys of a build made by an ordinary user, held by root: made and used as root in a
# folder only root reads (/var/lib/quorvine/signing/<build>), so that no program of that user can
# sign code that root (the helper, launchd) trusts. Root runs nothing of the user's tree here but
# its own copies, made at the first set-up: this script, the signing tool and launchd. What root
# trusts is the tree as it stands when its set-up (scripts/run.sh) signs it; no build asks for
# root. Run as root, or as the user through sudo (it asks sudo itself, without a prompt):
#
#   root-signing.sh keys BUILD       makes the key pairs once; prints the build's settings
#                                    (QUORVINE_CODESIGN_PUBLIC_KEY=…, QUORVINE_UPDATE_PUBLIC_KEY=…)
#   root-signing.sh sign BUILD TEAM  signs BUILD's bundle (each executable under its identifier,
#                                    then the bundle) for TEAM, as the bundle's owner
#   root-signing.sh renew BUILD TEAM takes this script, the signing tool and launchd from the tree
#                                    again (an administrator's decision to trust it as it is now),
#                                    then signs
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
    install -m 0700 -o root -g root "$0" "$store/root-signing.sh"
  fi
  install -m 0700 -o root -g root "$build/tools/codesign/quorvine-codesign" "$store/quorvine-codesign"
  install -m 0700 -o root -g root "$build/platform-root/sbin/launchd" "$store/quorvine-launchd"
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
    [ -x "$store/root-signing.sh" ] || install -m 0700 -o root -g root "$0" "$store/root-signing.sh"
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
    exec "$store/quorvine-launchd" "$@"
    ;;
  *)
    usage
    ;;
esac
