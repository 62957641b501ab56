#!/bin/sh
# windows_desktop.sh WINE64 EXE [ARGS...]: runs the Windows test program EXE (with ARGS) under
# wine in a virtual desktop (explorer /desktop=...), where dialogs close at once, and fails
# unless its gtest report says that every test passed (explorer does not hand on the
# program's exit status).
# Needs an X display; without DISPLAY the test is skipped (exit status 77).
wine64=$1 exe=$2
shift 2
if [ -z "${DISPLAY:-}" ]; then
    echo "no DISPLAY: skipped"
    exit 77
fi
name=$(basename "$exe" .exe)
report=$name-report.xml
rm -f "$report"
timeout 240 "$wine64" explorer "/desktop=$name,800x600" "$exe" --gtest_brief=1 \
    "--gtest_output=xml:$report" "$@"
if [ ! -f "$report" ]; then
    echo "$name wrote no report"
    exit 1
fi
if ! grep -q '<testsuites tests="[1-9][0-9]*" failures="0"' "$report"; then
    cat "$report"
    exit 1
fi
