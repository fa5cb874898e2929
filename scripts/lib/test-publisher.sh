# shellcheck shell=bash disable=SC2154 # `who` and `fail` are the caller's
# SPDX-License-Identifier: MIT
# Sourced by scripts/test-publish and tests/docs/check-docs: a publisher of
# the tests' own, for scripts/publish, that nothing outside this machine
# trusts. After scripts/lib/debian-roots.sh; needs root.
#
#   publisher_keys DIR      a throwaway OpenPGP key, DIR/key.asc (ed25519,
#                           valid 2 days, no passphrase), and a throwaway
#                           cosign key pair, DIR/cosign.key and
#                           DIR/cosign.pub, whose password it exports as
#                           COSIGN_PASSWORD (Debian 13's cosign makes it,
#                           in the root that packaging/publish-image runs
#                           it in)
#   publisher_openpgp_key FILE [PASSPHRASE]
#                           a throwaway OpenPGP key alone, FILE (ed25519,
#                           valid 2 days, ASCII-armoured), protected by
#                           PASSPHRASE when given
#   registry_start DIR [CERT KEY]
#                           Debian's docker-registry (the CNCF distribution
#                           registry), from a Debian 12 root of its own so
#                           that no service of the host's is installed,
#                           on a free port of 127.0.0.1 (with CERT and
#                           KEY, TLS), its storage and config in DIR,
#                           deletes allowed; sets registry_addr
#                           (127.0.0.1:PORT) and registry_pid
#   registry_stop           stops it
#   free_port               prints a port of 127.0.0.1 that is free now


publisher_openpgp_key() {
  local file=$1 pass=${2:-} gnupg rc=0
  gnupg=$(mktemp -d /var/tmp/netprobe-gnupg.XXXXXX)
  GNUPGHOME=$gnupg gpg -q --batch --pinentry-mode loopback --passphrase "$pass" \
    --quick-gen-key 'netprobe test archive <archive@netprobe.test>' ed25519 sign 2d &&
    GNUPGHOME=$gnupg gpg -q --batch --pinentry-mode loopback --passphrase "$pass" \
      --armor --export-secret-keys >"$file" || rc=1
  gpgconf --homedir "$gnupg" --kill all 2>/dev/null || true
  rm -rf "$gnupg"
  return $rc
}

publisher_keys() {
  local dir=$1
  mkdir -p "$dir"
  publisher_openpgp_key "$dir/key.asc" || return
  COSIGN_PASSWORD=throwaway-$RANDOM$RANDOM
  export COSIGN_PASSWORD
  local tarball root
  tarball=$(root_named_tarball trixie cosign-podman) || return
  root=$(mktemp -d /var/tmp/netprobe-cosign.XXXXXX)
  root_unpack "$tarball" "$root"
  root_binds="$dir:/keys" root_run "$root" env COSIGN_PASSWORD="$COSIGN_PASSWORD" \
    sh -c 'cd /keys && rm -f cosign.key cosign.pub && cosign generate-key-pair' >/dev/null 2>&1 || {
    rm -rf --one-file-system "$root"
    return 1
  }
  rm -rf --one-file-system "$root"
  [ -f "$dir/cosign.key" ] && [ -f "$dir/cosign.pub" ]
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

registry_pid=""
registry_start() {
  local dir=$1 cert=${2:-} key=${3:-} port tarball scheme=http
  mkdir -p "$dir/storage"
  tarball=$(root_named_tarball bookworm registry) || return
  root_unpack "$tarball" "$dir/root"
  port=$(free_port)
  {
    printf 'version: 0.1\nlog:\n  level: warn\n  accesslog:\n    disabled: true\n'
    printf 'storage:\n  filesystem:\n    rootdirectory: /registry/storage\n  delete:\n    enabled: true\n'
    printf 'http:\n  addr: 127.0.0.1:%s\n' "$port"
    if [ -n "$cert" ]; then
      cp "$cert" "$dir/cert.pem"
      cp "$key" "$dir/key.pem"
      printf '  tls:\n    certificate: /registry/cert.pem\n    key: /registry/key.pem\n'
      scheme=https
    fi
  } >"$dir/config.yml"
  root_binds="$dir:/registry" root_run "$dir/root" docker-registry serve /registry/config.yml \
    >"$dir/registry.log" 2>&1 &
  registry_pid=$!
  registry_addr=127.0.0.1:$port
  for _ in $(seq 100); do
    curl -ksSf -o /dev/null "$scheme://$registry_addr/v2/" 2>/dev/null && return 0
    kill -0 "$registry_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/registry.log" >&2
  registry_stop
  return 1
}

registry_stop() {
  [ -n "$registry_pid" ] || return 0
  kill "$registry_pid" 2>/dev/null || true
  wait "$registry_pid" 2>/dev/null || true
  registry_pid=""
}
