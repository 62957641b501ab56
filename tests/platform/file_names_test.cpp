// How names compare on the card's file systems: case, trailing dots and spaces, and the device
// names Windows keeps in every folder.
#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FileNames, NamesThatReachTheSameFileCompareEqual) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"velqa.ini", "VELQA.INI", true},
        {"velqa.ini", "Velqa.Ini", true},
        {"pass.ini", "pass.\xC4\xB1ni", true},  // dotless i: its capital is I
        {"pass.ini", "pa\xC5\xBFs.ini", true},  // long s: its capital is S
        // Windows drops them, and so do Linux's vfat and exFAT drivers when they create a file.
        {"velqa-publisher.pem", "velqa-publisher.pem.", true},
        {"velqa-publisher.pem", "VELQA-PUBLISHER.PEM...", true},
        {"velqa.exe", "velqa.exe. . ", true},
        {"velqa.exe", "velqa.ex", false},
        {"velqa.exe", " velqa.exe", false},     // a leading space is kept everywhere
        {"ver.dat", "ver.dat\xC2\xA0", false},  // a no-break space is not a space
        {"caf\xC3\xA9", "CAF\xC3\x89", false},  // only those letters fold
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.same, platform::ComparableName(c.a) == platform::ComparableName(c.b))
            << c.a << " / " << c.b;
    }
    EXPECT_EQ("", platform::ComparableName(". ."));
}

TEST(FileNames, ShortNamesThatWindowsCouldGiveALongName) {
    const struct {
        const char* shortName;
        const char* longName;
        bool could;
    } cases[] = {
        {"VELQA~1.EXE", "velqa.exe", true},
        {"velqa~12.exe", "velqa.exe", true},
        {"NEW_VE~1.EXE", "new_velqa.exe", true},
        {"NEW_VE~2.EXE.", "new_velqa.exe", true},
        {"NE1A2B~1.EXE", "new_velqa.exe", true},  // the hashed form after four collisions
        {"VELQA-~1.PEM", "velqa-publisher.pem", true},
        {"VELQA~1", "velqa", true},
        {"VELQA~1.EX", "velqa.exe", false},
        {"VELQA~1.INI", "velqa.exe", false},
        {"VELQB~1.EXE", "velqa.exe", false},
        {"VELQA~.EXE", "velqa.exe", false},
        {"VELQA~A.EXE", "velqa.exe", false},
        {"~1.EXE", "velqa.exe", false},
        {"VELQA~123456.EXE", "velqa.exe", false},  // more than eight characters
        {"NEXYZW~1.EXE", "new_velqa.exe", false},  // no hash: W, X, Y, Z are no hex digits
        {"velqa.exe", "velqa.exe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.could, platform::CouldBeShortNameOf(c.shortName, c.longName))
            << c.shortName << " of " << c.longName;
    }
}

TEST(FileNames, DeviceNamesInAnyFormAreDevices) {
    const struct {
        const char* name;
        bool device;
    } cases[] = {
        {"CON", true},         {"con", true},    {"Nul", true},       {"NUL.txt", true},
        {"con.", true},        {"CON  ", true},  {"con .log", true},  {"AUX.tar.gz", true},
        {"PRN", true},         {"COM1", true},   {"lpt9.dat", true},  {"COM0", true},
        {"COM\xC2\xB9", true}, {"CONIN$", true}, {"conout$.x", true}, {"COM10", false},
        {"CONSOLE", false},    {"ACON", false},  {"LPT", false},      {"NUL_", false},
        {".con", false},       {"com1x", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.device, platform::IsDeviceName(c.name)) << '"' << c.name << '"';
    }
}

}  // namespace
