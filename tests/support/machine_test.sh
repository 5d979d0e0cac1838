# shellcheck shell=bash
# Sourced by the tests that change this machine (install packages, start
# servers): they run only when asked and as root.
#
# machine_test_gate VARIABLE WHAT WHY_ROOT - go on when CI=true or VARIABLE
# is 1, and the user is root; otherwise say why and exit with 77, which
# CTest reports as skipped.  WHAT says what the test does to the machine,
# WHY_ROOT why that needs root.
machine_test_gate() {
  local variable=$1 what=$2 why_root=$3
  if [ "${CI:-}" != true ] && [ "${!variable:-}" != 1 ]; then
    echo "skipped: $what; runs when CI=true or $variable=1"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: $why_root"
    exit 77
  fi
}
