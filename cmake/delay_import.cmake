# cmake -DNM=... -DDLLTOOL=... -DIMPORT_LIB=libX.a -DDLL=X.dll -DOUT=dir/libX.a -P delay_import.cmake
#
# Makes a delay-import library for the DLL that the MinGW import library IMPORT_LIB names: the
# same functions (every name for which it defines both the function and its __imp_ pointer;
# data has no delay form), but the DLL is loaded on the first call of one of them, by
# __delayLoadHelper2 of MinGW's runtime, and not by Windows' loader before main. velqa.exe
# links these in place of the import libraries of the DLLs that are not KnownDLLs: loaded
# before main, such a DLL would be looked for in the program's own folder first (the card
# root), before any call could narrow the search; loaded on first use, it comes from System32
# only (SetDefaultDllDirectories in app/main_win.cpp).
foreach(variable NM DLLTOOL IMPORT_LIB DLL OUT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "delay_import.cmake: ${variable} is not set")
    endif()
endforeach()
execute_process(COMMAND ${NM} -g --defined-only ${IMPORT_LIB}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${IMPORT_LIB} failed")
endif()
string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" functions "${symbols}")
set(def "LIBRARY ${DLL}\nEXPORTS\n")
set(count 0)
foreach(line IN LISTS functions)
    string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${line}")
    if(symbols MATCHES " I __imp_${name}\n")
        string(APPEND def "${name}\n")
        math(EXPR count "${count} + 1")
    endif()
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "no functions found in ${IMPORT_LIB}")
endif()
get_filename_component(folder ${OUT} DIRECTORY)
get_filename_component(name ${OUT} NAME)
file(MAKE_DIRECTORY ${folder})
file(WRITE ${OUT}.def "${def}")
# In the library's folder, by its bare name: dlltool names the library's symbols after the
# path it is given, which would carry the build folder into the program.
execute_process(COMMAND ${DLLTOOL} --input-def ${name}.def --output-delaylib ${name}
    --dllname ${DLL} WORKING_DIRECTORY ${folder} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${DLLTOOL} --output-delaylib ${OUT} failed")
endif()
