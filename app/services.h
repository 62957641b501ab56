#pragma once
// The commands of the finished program, as the main window calls them.

#include "app/main_dialog.h"

MainWindowServices DefaultMainWindowServices();
