# shellcheck shell=bash disable=SC2154 # `who` and `fail` are the caller's
# SPDX-License-Identifier: MIT
# Sourced by tests/packaging/check-unit-booted and tests/docs/check-docs: a
# root of scripts/lib/debian-roots.sh booted as a machine of its own, with
# systemd-nspawn in a network namespace of its own (only loopback: nothing
# leaves this host), and commands run in it. Needs root.
#
#   machine_start ROOT LOG [NSPAWN_OPTION]...
#                          boots it in the background, the console to LOG;
#                          sets machine_pid (systemd-nspawn's)
#   machine_wait           waits until its systemd has booted, and sets
#                          machine_init (its PID 1 as this host sees it)
#                          and machine_state (systemctl is-system-running);
#                          returns 1 unless that is "running", and fails
#                          when the machine never booted
#   in_machine COMMAND [ARG]...
#                          runs it in all of the machine's namespaces
#   machine_stop           powers it off (killed after 20 s); call it from
#                          the caller's EXIT trap
#   descendant PID ANCESTOR
#                          PID is ANCESTOR or a process below it

machine_pid=""
machine_init=""
machine_state=""

descendant() {
  local p=$1
  while [ "$p" -gt 1 ]; do
    [ "$p" = "$2" ] && return 0
    p=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null) || return 1
    [ -n "$p" ] || return 1
  done
  return 1
}

machine_start() {
  local root=$1 log=$2
  shift 2
  command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (apt-get install systemd-container)"
  # systemd-nspawn's own seccomp filter refuses Landlock's calls (systemd 252
  # and 257): they are let through, as on a machine of its own.
  systemd-nspawn -q -b -D "$root" --register=no --keep-unit --private-network --console=passive \
    --system-call-filter="landlock_create_ruleset landlock_add_rule landlock_restrict_self" \
    "$@" >"$log" 2>&1 &
  machine_pid=$!
  machine_log=$log
}

machine_wait() {
  local p
  for _ in $(seq 300); do
    for p in /proc/[0-9]*; do
      p=${p#/proc/}
      if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && [ "$p" != "$machine_pid" ] &&
        grep -qE '^NSpid:.*[[:space:]]1$' "/proc/$p/status" 2>/dev/null && descendant "$p" "$machine_pid"; then
        machine_init=$p
        break 2
      fi
    done
    kill -0 "$machine_pid" 2>/dev/null || fail "systemd-nspawn ended: $(tail -n 20 "$machine_log")"
    sleep 0.1
  done
  [ -n "$machine_init" ] || fail "found no systemd in the machine"
  # systemctl talks to systemd through its private socket, which systemd
  # makes a moment after it starts: until then systemctl fails at once.
  for _ in $(seq 300); do
    in_machine test -S /run/systemd/private && break
    kill -0 "$machine_pid" 2>/dev/null || fail "systemd-nspawn ended: $(tail -n 20 "$machine_log")"
    sleep 0.1
  done
  machine_state=$(in_machine timeout 120 systemctl is-system-running --wait 2>&1 || true)
  [ "$machine_state" = running ]
}

in_machine() {
  nsenter -t "$machine_init" -a "$@"
}

machine_stop() {
  [ -n "$machine_pid" ] || return 0
  if [ -n "$machine_init" ]; then in_machine systemctl poweroff >/dev/null 2>&1 || true; fi
  for _ in $(seq 100); do
    kill -0 "$machine_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -KILL "$machine_pid" 2>/dev/null || true
  wait "$machine_pid" 2>/dev/null || true
  machine_pid=""
  machine_init=""
}
