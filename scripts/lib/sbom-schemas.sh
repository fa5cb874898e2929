# shellcheck shell=bash disable=SC2154 # `who` is the caller's
# SPDX-License-Identifier: MIT
# Sourced by tests/packaging/check-sbom and scripts/lib/debian13-root.sh:
# CycloneDX's JSON schemas, from the npm package
# @cyclonedx/cyclonedx-library (res/schema: CycloneDX's files with their
# $refs renamed to the files beside them), pinned below by version and npm
# integrity.
#
#   sbom_schemas_tgz   prints the path of the package's tarball, fetched once
#                      with `npm pack` from npm's default registry into the
#                      cache and checked against the pinned integrity on
#                      every call; returns 1 when what was fetched or kept is
#                      not what is pinned, 2 when it cannot be had here (not
#                      kept, and no npm, or npm could not fetch it), either
#                      said on standard error under the caller's name
#                      (`who`). Two calls at once fetch it once (a lock in
#                      the cache).
#
# The cache is /var/cache/netprobe-sbom-schemas; NETPROBE_SBOM_SCHEMAS
# overrides it.

sbom_schemas_package=@cyclonedx/cyclonedx-library
sbom_schemas_version=10.5.1
sbom_schemas_integrity=sha512-qI9SP3s0OmEaRdNbdcvwJ3POKXtKX8EJJdmUqhil2TrUNA3xN20Yc8sM73LcnzRHfiFcJVEY0WOmfNj9ZktesA==

sbom_schemas_integrity_of() {
  echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w 0)"
}

sbom_schemas_tgz() {
  local cache=${NETPROBE_SBOM_SCHEMAS:-/var/cache/netprobe-sbom-schemas} tgz fetch got lock status=0
  tgz=$cache/cyclonedx-library-$sbom_schemas_version.tgz
  if [ ! -f "$tgz" ]; then
    if ! command -v npm >/dev/null; then
      echo "$who: $tgz is not cached and npm, which fetches it, is not installed" >&2
      return 2
    fi
    mkdir -p "$cache"
    exec {lock}>"$cache/.lock"
    flock "$lock"
    if [ ! -f "$tgz" ]; then
      fetch=$(mktemp -d "$cache/fetch.XXXXXX")
      if ! npm pack --loglevel=error --cache "$fetch/npm-cache" --pack-destination "$fetch" \
        "$sbom_schemas_package@$sbom_schemas_version" >"$fetch/pack.log" 2>&1; then
        echo "$who: npm pack $sbom_schemas_package@$sbom_schemas_version failed: $(grep -v 'complete log' "$fetch/pack.log" | head -n 3 | tr '\n' ' ')" >&2
        status=2
      else
        mv "$fetch"/*.tgz "$tgz.tmp"
        got=$(sbom_schemas_integrity_of "$tgz.tmp")
        if [ "$got" != "$sbom_schemas_integrity" ]; then
          echo "$who: $sbom_schemas_package@$sbom_schemas_version has integrity $got, not the pinned $sbom_schemas_integrity" >&2
          rm -f "$tgz.tmp"
          status=1
        else
          mv "$tgz.tmp" "$tgz"
        fi
      fi
      rm -rf "$fetch"
    fi
    exec {lock}>&-
    [ "$status" -eq 0 ] || return "$status"
  fi
  got=$(sbom_schemas_integrity_of "$tgz")
  if [ "$got" != "$sbom_schemas_integrity" ]; then
    echo "$who: the cached $tgz has integrity $got, not $sbom_schemas_integrity: remove it to fetch it again" >&2
    return 1
  fi
  echo "$tgz"
}
