// velqa: keeps the software on the VELQA device's SD card up to date.

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/services.h"
#include "net/http_client.h"
#include "platform/heap.h"
#include "platform/proxy_sources.h"

#ifdef VELQA_HAVE_WX
#include "ui/wx/wx_module.h"
#endif

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    platform::UseOneHeap();
    // Started by this program to ask the desktop for its proxy (platform/proxy_sources.h).
    platform::AnswerProxyQuestionIfAsked(argc, argv);
    net::GlobalInit();

    std::function<std::unique_ptr<ui::Backend>()> drawn;
#ifdef VELQA_HAVE_WX
    drawn = [argc, argv] { return ui::wx::LoadWxBackend(argc, argv); };
#endif
    CTarvexApp app;
    const int status = app.Run(argc, argv, DefaultMainWindowServices(), drawn);

    // The process ends with the main dialog. A worker that is still running is not joined and
    // no static object is destroyed under it.
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef __SANITIZE_ADDRESS__
    // _Exit skips LeakSanitizer's check at exit; the sanitized build runs it here (and ends
    // with its exit status when it finds a leak).
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
