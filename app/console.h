#pragma once
// The console front end: the main dialog runs on the headless backend, driven from the
// command line. Message boxes become one line each on standard error, the status box's new
// text goes to standard output, and the file counter and per-file progress show as one
// updating line when standard output is a terminal.

#include <optional>
#include <string>
#include <vector>

#include "card/settings.h"

// Prints the one-line hint that an unattended run needs "b".
void PrintConsoleHint();

// What the command line asks besides a run: the usage text ("--help", "-h" or "/?") or the
// version ("--version"); the first such argument counts.
enum class InfoRequest { None, Help, Version };
InfoRequest InfoAsked(const std::vector<std::string>& arguments);
// Prints the usage to standard output: commands, velqa.ini's keys, the environment, the exit
// status.
void PrintUsage();
// Prints "velqa " and the version the program carries ("x.y.z") to standard output.
void PrintVersion();

// The first argument that is no command of the console ("b", "e" and "wifi" with or without
// one leading "/" or "-"), if any.
std::optional<std::string> UnknownArgument(const std::vector<std::string>& arguments);
// Prints "unknown command" with `argument` and the usage to standard error.
void PrintUnknownCommand(const std::string& argument);

// Where ServerBaseUrl comes from, as the console names it after the address it tried:
// "ServerBaseUrl of velqa.ini", or the built-in default and why (no velqa.ini in the working
// directory, one that cannot be read, or no ServerBaseUrl line in it).
std::string ServerBaseUrlOrigin(const Settings& settings);
// One line for each line of velqa.ini that was skipped: "velqa: velqa.ini:N: " and what was
// wrong (never the line's value, which may hold a password). Empty when every line was taken.
std::string SettingsNotes(const Settings& settings);
// Prints the notes on this process's velqa.ini to standard error.
void PrintSettingsNotes();

// The console's first run on a card: when pass.ini in `cardFolder` gives no serial number or
// no password (none stored, or sealed by another user or computer) and the user can be asked
// on the terminal (platform::CanAskOnTerminal), asks for what is missing with the window's
// labels as prompts (the password without echo) and puts the answers into `serial` and
// `password`. Returns true when both were asked for or found; the caller then has the run
// store them, sealed, once the service accepts them. Otherwise (no terminal, nothing missing,
// input ended) returns false; without them the run says that it needs them.
bool AskForMissingCredentials(const std::string& cardFolder, std::string* serial,
                              std::string* password);

// Whether one of `arguments` asks for the WiFi settings dialog: "wifi" in any case, with or
// without one leading "/" or "-".
bool AsksForWifiSettings(const std::vector<std::string>& arguments);

// Prints the one-line notice that the console front end has no WiFi settings dialog.
void PrintNoWifiDialog();

// Installs the headless backend with the console's box printer and status printer, and a
// script that ends the main window once its first run has finished.
void InstallConsoleFrontEnd();

// Ends the console's output: removes the progress line and prints status text held back. After
// a batch run (`batch`) that showed no box and downloaded nothing, says that the card is up
// to date.
void FinishConsoleOutput(bool batch);
