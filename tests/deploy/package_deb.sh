# Sourced by the deployment tests: sets `deb` to the package that scripts/package built (the
# deploy_package_build test), or fails.
deb_dir="${NPS_ROOT:?NPS_ROOT is not set}/build/package"
debs=("$deb_dir"/nps-server_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "expected one package in $deb_dir (scripts/package builds it), found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
