# Sourced by the project's commands: makes sure the Debian packages the build needs are present.
# As root it installs what is missing; otherwise it prints the command that would.

# The package table, cmake/debian_packages.txt: its first column, each package once.
RANVALE_PACKAGES=$(awk '{ sub(/#.*/, "") } NF && !seen[$1]++ { print $1 }' \
    "$(dirname "${BASH_SOURCE[0]}")/../cmake/debian_packages.txt")

ranvale_missing_packages() {
    local installed pkg missing=""
    # shellcheck disable=SC2086
    installed=" $(dpkg-query -W -f='${Package}:${Status}\n' $RANVALE_PACKAGES 2>/dev/null |
        sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
    for pkg in $RANVALE_PACKAGES; do
        case "$installed" in *" $pkg "*) ;; *) missing="$missing $pkg" ;; esac
    done
    echo "$missing"
}

ranvale_ensure_packages() {
    local missing
    missing=$(ranvale_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "$(basename "$0"): installing the Debian packages the project needs:$missing" >&2
        # shellcheck disable=SC2086
        apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >&2 || {
            echo "error: apt-get could not install:$missing" >&2
            return 1
        }
    else
        echo "error: missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get install$missing" >&2
        return 1
    fi
}

# Parallel jobs of the builds and test runs: RANVALE_JOBS, or one per core.
ranvale_jobs() {
    echo "${RANVALE_JOBS:-$(nproc)}"
}

# Builds TARGET... (default: everything) in build/host, configuring it first if it is new. The
# build's progress goes to standard error, less the lines of steps that had nothing to do; a step
# that fails ends it with the build's error and a non-zero status.
ranvale_build_host() {
    local top=$1 status=0 made
    shift
    if [ -f "$top/build/host/CMakeCache.txt" ]; then
        # A tree copied or moved with its build folder: that folder's rules build and run the original.
        made=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$top/build/host/CMakeCache.txt")
        if [ "$(cd "$made" 2>/dev/null && pwd -P)" != "$(cd "$top/build/host" && pwd -P)" ]; then
            echo "$(basename "$0"): build/host was configured in ${made:-another folder}, not in $top/build/host: remove it (rm -rf build/host) to build this tree" >&2
            return 1
        fi
    else
        echo "$(basename "$0"): configuring build/host (cmake --preset host), then building ${*:-everything} (a minute or more, this first time)" >&2
        (cd "$top" && cmake --preset host >/dev/null) || {
            status=$?
            echo "$(basename "$0"): the configure of build/host failed (status $status)" >&2
            return "$status"
        }
    fi
    [ $# -eq 0 ] || set -- --target "$@"
    # The build's own status, whether or not the caller set errexit or pipefail.
    local flags=$-
    set +e
    cmake --build "$top/build/host" -j "$(ranvale_jobs)" "$@" 2>&1 |
        { grep --line-buffered -v -E "^\[ *[0-9]+%\] (Built target |No [a-z]+ step for |Completed '|Performing (build|install) step for )" >&2 || true; }
    status=${PIPESTATUS[0]}
    case $flags in *e*) set -e ;; esac
    if [ "$status" -ne 0 ]; then
        echo "$(basename "$0"): the build of build/host failed (status $status)" >&2
    fi
    return "$status"
}
