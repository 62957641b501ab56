/* A DLL that only says that it was loaded: the end-to-end test copies it beside velqa.exe under
   the names of the DLLs velqa.exe and Windows load for it, and a file "<its path>.loaded"
   appears wherever one of the copies is loaded into a process. It exports nothing: a program
   that took it for the real DLL would fail on its first call, but the file is there first. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 16];
        const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            lstrcatW(path, L".loaded");
            const HANDLE file =
                CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE) {
                /* The command line of the process that loaded it, in UTF-8. */
                char line[4096];
                const int bytes = WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line,
                                                      (int)sizeof line, NULL, NULL);
                DWORD written = 0;
                if (bytes > 1) {
                    WriteFile(file, line, (DWORD)(bytes - 1), &written, NULL);
                }
                CloseHandle(file);
            }
        }
    }
    return TRUE;
}
