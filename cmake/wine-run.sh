#!/bin/sh
# Runs a Windows program under Wine, in a prefix of the build's own.
#   wine-run.sh PREFIX LOADER PROGRAM [ARGS...]
# The first run creates the prefix (under a lock: CTest runs tests in
# parallel). One persistent wineserver serves every test process, so none
# pays Wine's start-up; it stops itself after five idle minutes, and the test
# run stops it at the end (the wine.stop test).
set -e
prefix=$1
loader=$2
shift 2
WINEPREFIX=$prefix
WINEDEBUG=-all
# No Mono or Gecko prompts while the prefix is created; a caller's own
# overrides (zlib1=n: no built-in stand-in for a missing DLL) come after.
WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
mkdir -p "$prefix"
started=0
wineserver -p300 </dev/null >/dev/null 2>&1 && started=1
if [ "$started" = 1 ] || [ ! -f "$prefix/system.reg" ]; then
    # A new server or a new prefix: bring both up away from our pipes. -o:
    # the services wineboot leaves running must not inherit the lock.
    flock -o "$prefix/.boot.lock" "$loader" wineboot.exe </dev/null >/dev/null 2>&1 || true
fi
# The program's output goes through a file: a Wine service it starts on
# demand inherits the descriptors, and CTest would wait for that service to
# exit if they were CTest's pipe.
log=$(mktemp)
run() {
    status=0
    "$loader" "$@" </dev/null >"$log" 2>&1 || status=$?
    cat "$log"
}
run "$@"
# Wine's Unix side can trip glibc's loader while the process exits, after the
# program has finished: ld.so prints this line and exits 127, hiding the
# program's own status. Only the faults named here earn one more run, and
# each says so.
if [ "$status" = 127 ] && grep -q '^Inconsistency detected by ld.so: dl-fini.c' "$log"; then
    echo "wine-run.sh: Wine's loader failed as the process exited; running it once more"
    run "$@"
# Under load, Wine's Unix side can also die of SIGSEGV (128 + 11) as the
# process exits: no Windows exception, which Wine would report as one, and
# a test program that loads nothing of ours at exit. Only after a GoogleTest
# run's own last line, which says every test passed, does that earn one
# more run too (the shell's own "Segmentation fault" line after it aside;
# the program's lines end in CR LF).
elif [ "$status" = 139 ] && tr -d '\r' <"$log" | grep -v '^Segmentation fault' | tail -n 1 | grep -Eq '^\[  PASSED  \] [0-9]+ tests?\.$'; then
    echo "wine-run.sh: Wine crashed (SIGSEGV) after the program's last line; running it once more"
    run "$@"
# And, on two busy cores, Wine can fail to start a program at all: it
# fails having printed nothing (a GoogleTest program prints a line before
# any test runs, and Wine's own errors are off). That earns one more run.
elif [ "$status" != 0 ] && [ ! -s "$log" ]; then
    echo "wine-run.sh: the program failed (status $status) having printed nothing; running it once more"
    run "$@"
fi
rm -f "$log"
exit "$status"
