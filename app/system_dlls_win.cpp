// velqa.exe's DLL search, set before anything else of the program runs, static initialisers
// included: every DLL loaded from then on by a bare name (by the program, by the DLLs it
// delay-loads on first use, see cmake/delay_import.cmake, and by Windows' own DLLs for it)
// comes from System32. The default search looks in the program's folder first, the card root,
// where anyone who can write the card could leave a DLL of the same name.

#include <windows.h>

namespace {

[[gnu::constructor(101)]] void LoadSystemDllsFromSystem32Only() {
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace
