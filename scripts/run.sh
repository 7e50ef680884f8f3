#!/usr/bin/env bash
# Installs what is needed, builds and starts the application. The stand-in kernel sits beside it
# in the bundle; the application prints the page's address ("Quorvine page: …") to open in a
# browser. Ctrl-C quits with the exit clean-up.
set -euo pipefail
# The tree's physical path, whatever link reached it: root's stores for the build are named by it.
cd -P "$(dirname "$0")/.."

# Ctrl-C ends the script in every step, a sudo password prompt included (sudo, like some other
# steps, ends normally on it), and nothing starts after it: what was started in the background
# is stopped and waited for, and no sudo ticket stays. Once the application runs, Ctrl-C is its
# own: it quits with its exit clean-up, and its status is the script's.
application=0
as_root=()
stop_background() {
  local pids
  pids=$(jobs -p)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    wait 2>/dev/null || true
  fi
}
interrupted() {
  [ "$application" -eq 0 ] || return 0
  trap - INT
  echo "run.sh: interrupted; nothing more is started." >&2
  exit 130
}
trap interrupted INT
trap 'stop_background; [ "$(id -u)" -eq 0 ] || ! command -v sudo >/dev/null || sudo -k' EXIT

bash scripts/install-deps.sh
# The stand-in for the system's launchd runs as root, as launchd does on macOS: it owns the
# service registry, registers the TUN helper when the user installs it from the settings, and
# starts it as root. Built by an ordinary user, the build's signing keys are root's too (made and
# used through sudo in a folder only root reads, by root's own copies of the signing tools), and
# launchd runs from root's own copy: no program of the user can sign code root trusts or change
# what root runs. The build itself runs without root, and no sudo ticket outlives a root step.
# launchd ends with this script.
launchd=(build/platform-root/sbin/launchd)
if [ "$(id -u)" -ne 0 ]; then
  # A step that fails (or Ctrl-C) leaves no sudo ticket behind either (see the EXIT trap).
  if command -v sudo >/dev/null && sudo -v; then
    as_root=(sudo -n)
  else
    echo "TUN mode needs the stand-in launchd, which runs as root through sudo; starting without it." >&2
    launchd=()
  fi
fi
if [ "${#as_root[@]}" -gt 0 ]; then
  mkdir -p build
  keys=$(bash scripts/root-signing.sh keys build)
  sudo -k
  mapfile -t settings <<<"$keys"
  bash scripts/build.sh -DQUORVINE_SIGN_AS_ROOT=ON "${settings[@]/#/-D}"
  team=$(sed -n 's/^QUORVINE_CODESIGN_TEAM:[A-Z]*=//p' build/CMakeCache.txt)
  sudo -v
  bash scripts/root-signing.sh sign build "$team"
  launchd=(bash scripts/root-signing.sh launchd build)
  # The simulated network configuration is changed by the user's own tools: its folder and locks
  # are made as the user first, so that the root helper's proxy lease writes into them rather
  # than leaving root's files the user can no longer change.
  configuration=build/platform-root/Library/Preferences/SystemConfiguration
  mkdir -p "$configuration"
  for lock in preferences.lock quorvine-network-state.json.lock; do
    [ -e "$configuration/$lock" ] || (umask 077 && : >"$configuration/$lock")
  done
else
  bash scripts/build.sh
  if [ "${#launchd[@]}" -gt 0 ] && [ ! -x "${launchd[0]}" ]; then
    launchd=()
  fi
fi
if [ "${#launchd[@]}" -gt 0 ]; then
  # The group launchd gives the application's executable when the helper is installed (launchd
  # makes it too; made here first so that a failure shows before the application starts).
  if ! getent group quorvine-signed >/dev/null; then
    "${as_root[@]}" /usr/sbin/groupadd --system quorvine-signed
  fi
  "${launchd[@]}" --while $$ &
  launchd_pid=$!
  # Registrations go to launchd once it serves them: its own launchd, answering on the registry
  # service's socket (a launchd that ended leaves its socket behind, root's, which the next one
  # replaces). Until then the sudo ticket stays, so that its background start never finds it gone.
  if ! python3 - "$launchd_pid" "$(pwd -P)/build/platform-root" <<'SERVING'; then
import hashlib, os, signal, socket, struct, sys, time
# Ctrl-C ends the wait at once; the script that runs it tells the rest.
signal.signal(signal.SIGINT, signal.SIG_DFL)
started, platform_root = int(sys.argv[1]), sys.argv[2]
store = "/var/lib/quorvine/system/" + hashlib.sha256(platform_root.encode()).hexdigest()[:16]
# Root's store for a platform root a user can change, else the platform root itself.
sockets = [folder + "/var/run/xpc/com.apple.xpc.smd" for folder in (store, platform_root)]

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False

def ours(pid):
    # The process that listens is the one started here, or one it started (sudo runs it as its
    # child).
    for _ in range(16):
        if pid == started:
            return True
        try:
            with open(f"/proc/{pid}/stat") as stat:
                pid = int(stat.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            return False
        if pid <= 1:
            return False
    return False

def serves(path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.settimeout(5)
            client.connect(path)
            pid, uid, _ = struct.unpack("3i", client.getsockopt(
                socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
            if uid != 0 or not ours(pid):
                return False
            # It answers: the first message of its greeting, with the descriptor it hands over.
            data, fds, _, _ = socket.recv_fds(client, 64, 4)
            for fd in fds:
                os.close(fd)
            return len(data) > 0
    except OSError:
        return False

deadline = time.monotonic() + 60
while time.monotonic() < deadline and alive(started):
    if any(serves(path) for path in sockets):
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
SERVING
    kill "$launchd_pid" 2>/dev/null || true
    echo "run.sh: launchd did not start (see its lines above): the TUN helper cannot be" \
      "installed or run. Starting the application without it." >&2
  fi
fi
# The application and what it starts get no root.
if [ "${#as_root[@]}" -gt 0 ]; then
  sudo -k
fi
application=1
build/Quorvine.app/Contents/MacOS/quorvine "$@"
