#pragma once
// How the card's file systems compare file names, to tell whether two names can reach the
// same file. FAT and exFAT ignore the case of letters; Windows also drops the dots and spaces
// that end a name, and takes device names (CON, NUL, COM1, ...) as devices in every folder.
// The rules hold on every system: the card moves between Linux and Windows PCs, and Linux's
// own drivers rewrite names too (vfat and the kernel's exFAT drop the dots that end a name,
// so "velqa-publisher.pem." is created as "velqa-publisher.pem"; vfat refuses a trailing
// space; exfat-fuse keeps both, and Windows then reaches the file by the shorter name).
// Any thread.

#include <string>
#include <string_view>

namespace platform {

// The form in which a file system that ignores case sees the name `component` (one path
// component, UTF-8): ASCII letters, and the two letters whose capitals are ASCII letters
// (dotless i and long s), in capitals, with the dots and spaces that end it dropped. Equal
// forms mean that the names may reach the same file; a name of dots and spaces alone has the
// empty form. Other letters keep their case: names that differ only in them compare unequal
// (a file that exists is also compared by identity, see platform::IdentifyFileAt).
std::string ComparableName(std::string_view component);

// Whether `component` has the form of a short 8.3 name that Windows could give the long name
// `longName`: its stem a start of the long name's (at most six characters, or two and four
// hexadecimal digits of a hash) followed by "~" and a number, its extension the first three
// characters of the long name's ("VELQA~1.EXE", "NEW_VE~2.EXE", "NE1A2B~1.EXE" for
// "new_velqa.exe"), in any case.
bool CouldBeShortNameOf(std::string_view component, std::string_view longName);

// Whether Windows takes the name `component` for a device (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-COM9 and LPT0-LPT9, also with superscript digits), whatever its case, its
// extension, and the dots and spaces that end it or its stem.
bool IsDeviceName(std::string_view component);

}  // namespace platform
