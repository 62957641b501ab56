#pragma once
// The console front end: the main dialog runs on the headless backend, driven from the
// command line. Message boxes become one line each on standard error, the status box's new
// text goes to standard output, and the file counter and per-file progress show as one
// updating line when standard output is a terminal.

#include <string>
#include <vector>

// Prints the one-line hint that an unattended run needs "b".
void PrintConsoleHint();

// Whether one of `arguments` asks for the WiFi settings dialog: "wifi" in any case, with or
// without one leading "/" or "-".
bool AsksForWifiSettings(const std::vector<std::string>& arguments);

// Prints the one-line notice that the console front end has no WiFi settings dialog.
void PrintNoWifiDialog();

// Installs the headless backend with the console's box printer and status printer, and a
// script that ends the main window once its first run has finished.
void InstallConsoleFrontEnd();

// Ends the console's output: removes the progress line and prints status text held back.
void FinishConsoleOutput();
