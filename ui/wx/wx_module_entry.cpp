// The entry of the drawn backend's module (ui/wx/wx_module.h): the one symbol the program looks
// up in it.
#include "ui/wx/wx_backend.h"

// Makes the backend as MakeWxBackend does; null when the toolkit cannot start. The program
// owns the backend.
extern "C" __attribute__((visibility("default"))) ui::Backend* velqa_wx_make_backend(int argc,
                                                                                     char** argv) {
    return ui::wx::MakeWxBackend(argc, argv).release();
}
