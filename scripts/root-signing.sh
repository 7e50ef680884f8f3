#!/usr/bin/env bash
# The signing keys of a build made by an ordinary user, held by root: made and used as root in a
# folder only root reads (/var/lib/quorvine/signing/<build>), so that no program of that user can
# sign code that root (the helper, launchd) trusts. What root trusts is the tree as it stands when
# it is signed. Run as root, or as the user through sudo (it asks sudo itself, without a prompt):
#
#   root-signing.sh keys BUILD       makes the key pairs once; prints the build's settings
#                                    (QUORVINE_CODESIGN_PUBLIC_KEY=…, QUORVINE_UPDATE_PUBLIC_KEY=…)
#   root-signing.sh sign BUILD ARGS  signs with the code-signing key as the owner of BUILD's bundle
#                                    (ARGS: quorvine-codesign's --team, --developer-id and its
#                                    --identifier/--executable/--bundle list), and keeps a root-owned
#                                    copy of BUILD's launchd
#   root-signing.sh launchd BUILD [--while PID]
#                                    runs launchd as root from that copy
set -euo pipefail
umask 022

usage() {
  echo "usage: root-signing.sh (keys BUILD | sign BUILD ARGS... | launchd BUILD [--while PID])" >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
build=$(cd "$2" && pwd -P)
shift 2

if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    echo "root-signing.sh: the build's keys are root's; run scripts/run.sh, or 'sudo -v' first" >&2
    exit 1
  fi
  exec sudo -n bash "$(cd "$(dirname "$0")" && pwd -P)/root-signing.sh" "$command" "$build" "$@"
fi

# A folder of root's that nobody else may enter, each folder above it root's and closed to writers.
store_base=/var/lib/quorvine/signing
store=$store_base/$(printf '%s' "$build" | sha256sum | cut -c1-16)
install -d -m 0755 -o root -g root /var/lib/quorvine
install -d -m 0700 -o root -g root "$store_base" "$store"
for folder in /var /var/lib /var/lib/quorvine "$store_base" "$store"; do
  if [ -L "$folder" ] || [ "$(stat -c %u "$folder")" != 0 ] ||
    [ $(( 0$(stat -c %a "$folder") & 022 )) -ne 0 ]; then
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

case $command in
  keys)
    [ $# -eq 0 ] || usage
    umask 077
    if [ ! -s "$store/signing.key" ] || [ ! -s "$store/update.key" ]; then
      make_keys
    fi
    echo "QUORVINE_CODESIGN_PUBLIC_KEY=$(cat "$store/signing.pub")"
    echo "QUORVINE_UPDATE_PUBLIC_KEY=$(cat "$store/update.pub.setting")"
    ;;
  sign)
    [ -s "$store/signing.key" ] || {
      echo "root-signing.sh: no keys for $build yet (root-signing.sh keys)" >&2
      exit 1
    }
    # Only what names the identity and the files to sign: the key is root's choice.
    args=("$@")
    for ((i = 0; i < ${#args[@]}; i++)); do
      case ${args[i]} in
        --developer-id) ;;
        --team | --identifier | --executable | --bundle) i=$((i + 1)) ;;
        *) usage ;;
      esac
    done
    owner=$(stat -c '%u:%g' "$build/Quorvine.app")
    if [ "${owner%%:*}" = 0 ]; then
      echo "root-signing.sh: root's own build signs with its own key" >&2
      exit 1
    fi
    # Root runs copies of its own, which no user can change: the signing tool, and launchd.
    install -m 0700 -o root -g root "$build/tools/codesign/quorvine-codesign" "$store/quorvine-codesign"
    install -m 0700 -o root -g root "$build/platform-root/sbin/launchd" "$store/quorvine-launchd"
    # The tool reads the key and becomes the bundle's owner before it touches a file.
    exec "$store/quorvine-codesign" --key-fd 3 --as-user "$owner" "$@" 3<"$store/signing.key"
    ;;
  launchd)
    if [ $# -ne 0 ] && { [ $# -ne 2 ] || [ "$1" != --while ]; }; then
      usage
    fi
    [ -x "$store/quorvine-launchd" ] || {
      echo "root-signing.sh: no launchd for $build yet (it is kept when the bundle is signed)" >&2
      exit 1
    }
    exec "$store/quorvine-launchd" "$@"
    ;;
  *)
    usage
    ;;
esac
