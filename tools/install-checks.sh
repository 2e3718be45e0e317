# Shared steps of the installation checks (tools/check-install,
# tools/check-dist, tools/check-host, tools/cross), sourced by them.  The
# caller sets `me` (its name for messages), `top` (the checkout), `work` (a
# scratch directory outside it, with a subdirectory run/) and defines
# `fail MESSAGE`.

# install_offline VENV FILE: FILE into VENV with no index, no compiler
# reachable (PATH holds only the environment's bin, CC and CXX are false,
# checked first) and binaries only.
install_offline() {
  env -i HOME="$work" PATH="$1/bin" CC=false CXX=false "$1/bin/python" -I -c '
import shutil, sys
found = [t for t in ("cc", "gcc", "c++", "g++", "clang", "cmake", "ninja", "make")
         if shutil.which(t)]
sys.exit(f"compilers or build tools reachable: {found}" if found else 0)' ||
    fail "$1: compilers or build tools are reachable"
  env -i HOME="$work" PATH="$1/bin" CC=false CXX=false PIP_CONFIG_FILE=/dev/null \
    "$1/bin/python" -I -m pip install --quiet --disable-pip-version-check \
    --no-index --only-binary :all: "$2" || fail "$1: pip install of $2 failed"
}

# install_sdist_pure VENV SDIST [VAR=value...]: pip builds SDIST into VENV
# with the variables given and must build the pure-Python wheel, which its
# output names.
install_sdist_pure() {
  _venv=$1 _sdist=$2
  shift 2
  env "$@" "$_venv/bin/python" -I -m pip install --disable-pip-version-check "$_sdist" \
    >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install of the sdist failed"; }
  grep -E 'Created wheel for orvelle-freeze: filename=orvelle_freeze-[^ ]*-py3-none-any\.whl' \
    "$work/pip.log" || fail "pip's output does not name the pure-Python wheel"
}

# smoke VENV [native|pure]: the installation used from $work/run, the
# README's example included.
smoke() {
  echo "$me: $1: use from $work/run"
  (cd "$work/run" && "$1/bin/python" -I "$top/tools/dist_smoke.py" \
    --demo "$top/demo" --standins "$top/standins" --readme "$top/README.md" \
    --rendering "$top/src/orvelle/core/freeze.py" --expect "${2:-native}") ||
    fail "$1: the installation failed its use"
}

# project_warnings LOG: the WARNING lines of LOG (the output of a build or
# an install) less the one this machine's pip configuration causes (an
# index location that does not exist here); prints them, and fails if any.
project_warnings() {
  if grep -iE '(^|[^a-z_-])warning([^a-z_-]|$)' "$1" |
    grep -v "^[[:space:]]*WARNING: Location '[^']*' is ignored: it is neither a file nor a directory\.\$"; then
    fail "$1: warnings above"
  fi
}
