#!/bin/sh
# wine64.sh ARGS...: Debian's wine64 with ARGS, in an address space laid out without
# randomisation (setarch -R). With the random layout, about one start in 300 ends before the
# program runs, with status 1 and "failed to map the shared user data" (silent under
# WINEDEBUG=-all): something already sits where wine maps that page. The processes wine starts
# from there (wineboot's services, a program that the tested one starts) keep the fixed layout.
exec setarch -R /usr/lib/wine/wine64 "$@"
