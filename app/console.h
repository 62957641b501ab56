#pragma once
// The console front end: the main dialog runs on the headless backend, driven from the
// command line. Message boxes become one line each on standard error, the status box's new
// text goes to standard output, and the file counter and per-file progress show as one
// updating line when standard output is a terminal.

#include <string>
#include <vector>

// Prints the one-line hint that an unattended run needs "b".
void PrintConsoleHint();

// What the command line asks besides a run: the usage text ("--help", "-h" or "/?") or the
// version ("--version"); the first such argument counts.
enum class InfoRequest { None, Help, Version };
InfoRequest InfoAsked(const std::vector<std::string>& arguments);
// Prints the usage to standard output: commands, velqa.ini's keys, the environment, the exit
// status.
void PrintUsage();
// Prints "velqa " and the version the program carries (3.1.0) to standard output.
void PrintVersion();

// The console's first run on a card: when pass.ini in `cardFolder` gives no serial number or
// no password (none stored, or sealed by another user or computer) and the user can be asked
// on the terminal (platform::CanAskOnTerminal), asks for what is missing (the password without
// echo) and puts the answers into `serial` and `password`. Otherwise changes nothing; the run
// then says that it needs them. The run stores what it was given, sealed, as it does for the
// window's fields.
void AskForMissingCredentials(const std::string& cardFolder, std::string* serial,
                              std::string* password);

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
