# Sourced by the project's commands: makes sure the Debian packages the build needs are present.
# As root it installs what is missing; otherwise it prints the command that would.

# The package table, cmake/debian_packages.txt: its first column, each package once.
RANVALE_PACKAGES=$(awk '{ sub(/#.*/, "") } NF && !seen[$1]++ { print $1 }' \
    "$(dirname "${BASH_SOURCE[0]}")/../cmake/debian_packages.txt")

ranvale_missing_packages() {
    local pkg missing=""
    for pkg in $RANVALE_PACKAGES; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    echo "$missing"
}

ranvale_ensure_packages() {
    local missing
    missing=$(ranvale_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing:$missing" >&2
        apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >&2 || {
            echo "error: apt-get could not install:$missing" >&2
            return 1
        }
    else
        echo "error: missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get install$missing" >&2
        return 1
    fi
}

ranvale_build_host() {
    local top=$1
    cmake --preset host -S "$top" >/dev/null && cmake --build "$top/build/host" -j "$(nproc)"
}
