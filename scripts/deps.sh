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
# build's progress goes to standard error, less the lines of steps that had nothing to do.
ranvale_build_host() {
    local top=$1
    shift
    if [ ! -f "$top/build/host/CMakeCache.txt" ]; then
        echo "$(basename "$0"): configuring build/host (cmake --preset host), then building ${*:-everything} (a minute or more, this first time)" >&2
        (cd "$top" && cmake --preset host >/dev/null) || return
    fi
    [ $# -eq 0 ] || set -- --target "$@"
    cmake --build "$top/build/host" -j "$(ranvale_jobs)" "$@" 2>&1 |
        { grep --line-buffered -v -E "^\[ *[0-9]+%\] (Built target |No [a-z]+ step for |Completed '|Performing (build|install) step for )" >&2 || true; }
    return "${PIPESTATUS[0]}"
}
