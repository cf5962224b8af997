#!/bin/sh
# cmake/wine-run.sh passes on the program's status, and runs it a second time
# only when Wine's loader failed as the process exited, Wine died of
# SIGSEGV after a GoogleTest run's last line, or the program failed having
# printed nothing. Stand-ins for the
# loader and wineserver act out each case; no Wine is needed.
#   check_wine_run.sh WINE_RUN WORK
set -eu
wine_run=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"
cat >"$work/bin/wineserver" <<'FAKE'
#!/bin/sh
exit 1
FAKE
cat >"$work/loader" <<'FAKE'
#!/bin/sh
[ "$1" = wineboot.exe ] && exit 0
echo run >>"$CALLS"
case $MODE in
exit-fault-once)
    if [ "$(wc -l <"$CALLS")" = 1 ]; then
        echo "[  PASSED  ] 1 test."
        echo "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion failed!"
        exit 127
    fi
    echo "second run"; exit 0 ;;
exit-fault-always)
    echo "Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion failed!"; exit 127 ;;
plain-127) echo "program: not found"; exit 127 ;;
segv-after-pass-once)
    if [ "$(wc -l <"$CALLS")" = 1 ]; then
        printf '[  PASSED  ] 1 test.\r\n' # a Windows program's line end
        kill -SEGV $$
    fi
    echo "second run"; exit 0 ;;
segv-mid-run) echo "[ RUN      ] X.Y"; kill -SEGV $$ ;;
silent-once)
    if [ "$(wc -l <"$CALLS")" = 1 ]; then
        exit 1
    fi
    echo "second run"; exit 0 ;;
silent-always) exit 5 ;;
fails) echo "[  FAILED  ] 1 test."; exit 3 ;;
esac
FAKE
chmod +x "$work/bin/wineserver" "$work/loader"
failed=0
# mode, expected status, expected runs, a line the output must hold
while read -r mode want runs line; do
    calls=$work/$mode.calls
    : >"$calls"
    got=0
    out=$(PATH="$work/bin:$PATH" MODE=$mode CALLS=$calls "$wine_run" "$work/prefix" "$work/loader" program.exe) || got=$?
    n=$(wc -l <"$calls")
    if [ "$got" != "$want" ] || [ "$n" != "$runs" ] || ! printf '%s\n' "$out" | grep -qF "$line"; then
        echo "$mode: status $got (want $want), $n runs (want $runs), output:"
        printf '%s\n' "$out"
        failed=1
    fi
done <<'CASES'
exit-fault-once 0 2 second run
exit-fault-always 127 2 running it once more
plain-127 127 1 program: not found
segv-after-pass-once 0 2 second run
segv-mid-run 139 1 [ RUN      ] X.Y
fails 3 1 [  FAILED  ]
silent-once 0 2 second run
silent-always 5 2 running it once more
CASES
exit "$failed"
