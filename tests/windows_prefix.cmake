# Makes the wine prefix WINEPREFIX with WINE64 unless it is there already (about 6 s), and
# keeps its wineserver running for a while: a fresh server costs each test program seconds.
set(ENV{WINEPREFIX} ${WINEPREFIX})
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
if(NOT EXISTS ${WINEPREFIX}/system.reg)
    file(MAKE_DIRECTORY ${WINEPREFIX})
    set(ENV{DISPLAY} "")
    execute_process(COMMAND ${WINE64} wineboot -i RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND wineserver -w)
    if(NOT result EQUAL 0 OR NOT EXISTS ${WINEPREFIX}/system.reg)
        message(FATAL_ERROR "wineboot could not make ${WINEPREFIX}")
    endif()
endif()
# The server lingers 30 s after its last client; one that runs already stays as it is. Its
# output goes nowhere, and so does that of wine's own background processes (services,
# explorer), which wineboot starts now: started by a test, they would hold its output open,
# and ctest would wait for them to end.
execute_process(COMMAND sh -c
    "wineserver -p30 </dev/null >/dev/null 2>&1; '${WINE64}' wineboot </dev/null >/dev/null 2>&1")
