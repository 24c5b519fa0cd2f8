#!/usr/bin/env bash
# Runs the README's two commands on a fresh Debian 12 machine: a minimal root (minbase, plus git and
# the CA certificates) built with mmdebstrap, into which this repository's checked-out commit is
# cloned, entered with chroot as root. Fails when either command fails. Uncommitted changes are not
# part of the clone: the commit is what is tested.
#
#   scripts/fresh_machine.sh     as root, with mmdebstrap installed (scripts/setup.sh --ci)
#
# The root takes its packages from the Debian mirrors this machine's apt uses, with this machine's
# apt settings for reaching them, so that it needs no other network. It lives in a temporary folder
# (ZOL_FRESH_ROOT_PARENT, else TMPDIR, else /tmp) and is removed on every way out, after /proc, /sys
# and /dev are unmounted from it.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "fresh_machine.sh: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "needs root, for mmdebstrap, mount and chroot"
command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing: run scripts/setup.sh --ci"
commit=$(git rev-parse HEAD)
[[ -z $(git status --porcelain) ]] || echo "fresh_machine.sh: uncommitted changes are not tested"

# The host's Debian package sources, as apt sees them (whatever files and formats declare them),
# without third-party ones: their keys are not in the fresh root.
mapfile -t mirrors < <(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
                         'Origin: Debian' 'Target-Of: deb' 'Identifier: Packages' | sort -u)
[[ ${#mirrors[@]} -gt 0 ]] ||
  fail "apt on this machine knows no Debian package source (run apt-get update first)"

# The host's settings for reaching the mirrors: proxies, and whether a Release file may be older
# than its Valid-Until (a mirror that is a snapshot). mmdebstrap keeps them in the root's apt.
apt_options=()
for key in Acquire::http::Proxy Acquire::https::Proxy Acquire::Check-Valid-Until \
           Acquire::Check-Date Acquire::Retries; do
  value=$(apt-config dump --no-empty --format '%v' "$key")
  if [[ -n $value ]]; then
    apt_options+=("--aptopt=$key \"$value\"")
  fi
done

# The long steps run in a session of their own, waited for here, so that a signal to this script
# stops them too (bash runs a trap only once the foreground command is done) before the clean-up.
child=""
run() {
  setsid "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return "$status"
}
stop() {
  if [[ -n $child ]]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    wait "$child" || true
  fi
  exit "$1"
}
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 143' TERM

parent=${ZOL_FRESH_ROOT_PARENT:-${TMPDIR:-/tmp}}
root=$(mktemp -d "$parent/zol-fresh-machine.XXXXXX")
mounted=()

# Unmounts what was mounted, newest first, and removes the root only when nothing is mounted in it
# any more: removing it with /dev still bound inside would remove the host's device files.
clean_up() {
  local status=$? target
  trap - EXIT INT TERM HUP
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    target=${mounted[i]}
    umount --recursive "$target" 2>/dev/null || umount --recursive --lazy "$target" || {
      echo "fresh_machine.sh: could not unmount $target; $root is left in place" >&2
      exit 1
    }
  done
  if findmnt --list --noheadings --output TARGET | grep -q -F "$root"; then
    echo "fresh_machine.sh: something is still mounted under $root; it is left in place" >&2
    exit 1
  fi
  rm -rf --one-file-system "$root"
  exit "$status"
}
trap clean_up EXIT

echo "-- building a fresh Debian 12 root in $root from: ${mirrors[*]}"
run mmdebstrap --quiet --variant=minbase --include=ca-certificates,git "${apt_options[@]}" \
  bookworm "$root" "${mirrors[@]}"

echo "-- cloning $commit"
git clone --quiet --no-hardlinks "$(pwd)" "$root/root/zol_driver"
git -C "$root/root/zol_driver" checkout --quiet --detach "$commit"

# Private copies of the mounts (slaves of the host's), so that unmounting them here never
# unmounts anything of the host's.
mount_into() {
  local target="$root/$1"
  shift
  mount "$@" "$target"
  mounted+=("$target")
  mount --make-rslave "$target"
}
mount_into proc -t proc proc
mount_into sys --rbind /sys
mount_into dev --rbind /dev

# As a user on that machine would: a login's environment, not this one's (proxies excepted).
in_root() {
  local environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                     LANG=C.UTF-8 TERM=dumb)
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    if [[ -n ${!name:-} ]]; then
      environment+=("$name=${!name}")
    fi
  done
  run chroot "$root" /usr/bin/env -i "${environment[@]}" /bin/bash -c "cd /root/zol_driver && $1"
}

echo "-- bash scripts/selfcheck.sh"
in_root "bash scripts/selfcheck.sh" || fail "bash scripts/selfcheck.sh failed on a fresh machine"
echo "-- bash scripts/test.sh"
in_root "bash scripts/test.sh" || fail "bash scripts/test.sh failed on a fresh machine"
echo "-- both of the README's commands work on a fresh machine"
