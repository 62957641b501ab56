// velqa.exe: the Windows entry point of the program in app/main.cpp. A GUI-subsystem program,
// so that no console window opens when it is started from the card by a double click; its
// arguments arrive as UTF-16 and go on as UTF-8. Its windows are drawn by Windows' own dialog
// functions (ui/win32); an unattended run started from a console, or VELQA_UI=console, runs
// the console front end instead, which prints to that console.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/services.h"
#include "net/http_client.h"
#include "platform/utf.h"
#include "ui/win32/win32_backend.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(platform::Utf8FromWide(argv[i]));
    }
    std::vector<char*> pointers;
    for (auto& a : arguments) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);

    net::GlobalInit();
    CTarvexApp app;
    const int status = app.Run(argc, pointers.data(), DefaultMainWindowServices(),
                               [] { return ui::win32::MakeWin32Backend(); });

    // The process ends with the main dialog. A worker that is still running is not joined and
    // no static object is destroyed under it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
