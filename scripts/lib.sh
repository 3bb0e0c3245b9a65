# Shared by scripts/test and scripts/demo.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Installs the missing packages of scripts/packages (as root), or prints the
# exact apt-get line and stops.
ensure_packages() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < "$ROOT/scripts/packages"
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local line="apt-get install -y --no-install-recommends ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && $line" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The test builds carry line tables only (-g1): backtraces and sanitizer
# reports keep their files and lines, and a build takes about a third less
# time than with full debug information, which counts on a 2-core machine.
TEST_BUILD_FLAGS=(
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_DEBUG=-g1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1")

configure_and_build() {  # dir, extra cmake args... [--target T...]
  local dir=$1; shift
  local args=("${TEST_BUILD_FLAGS[@]}") targets=()
  while [[ $# -gt 0 ]]; do
    if [[ "$1" == "--target" ]]; then targets+=(--target "$2"); shift 2; else args+=("$1"); shift; fi
  done
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$ROOT/$dir" -j "$JOBS" "${targets[@]}"
}
