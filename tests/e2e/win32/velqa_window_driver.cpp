// The other half of the end-to-end test of velqa.exe's windows (tests/e2e/windows_e2e_test.cpp
// prepares the card as drive D: and the reference service, and checks the card afterwards).
// This program runs inside wine's virtual desktop beside velqa.exe: it starts D:\velqa.exe
// from D:\, finds its windows as a user's tools would (top-level dialogs of its process),
// clicks by posting BM_CLICK, reads controls back with WM_GETTEXT and saves screenshots as
// BMP files in the folder VELQA_ARTIFACT_DIR names (a Windows path).
#include <gtest/gtest.h>

#include "res/dialogs.h"
#include "res/policy_documents.h"
#include "ui/rtf_text.h"
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Start-up of wine's processes on a busy machine, and an update over the sample catalogue.
constexpr auto kBudget = 90s;
constexpr wchar_t kMainTitle[] = L"VELQA software update ( v " VELQA_VERSION_TEXT " )";

std::wstring Wide(const std::string& utf8) {
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(const std::wstring& wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

// A window's text, read across processes (WM_GETTEXT is marshalled by the system).
std::wstring TextOf(HWND window) {
    const auto length = ::SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto got =
        ::SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got));
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 256);
    return name;
}

// Line breaks as "\n" (a rich edit ends its paragraphs with "\r"), and a symbol font's
// bullet as the character it shows (a rich edit gives a symbol font's character c as the
// private-use U+F000 + c).
std::string Lines(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xEF\x82\xB7") == 0) {
            out += "\xC2\xB7";
            i += 2;
        } else if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(text[i]);
        }
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// velqa.exe, started from the card.
class Velqa {
  public:
    Velqa() {
        std::wstring command = L"D:\\velqa.exe";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(L"D:\\velqa.exe", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              L"D:\\", &startup, &process_)) {
            ADD_FAILURE() << "cannot start D:\\velqa.exe: error " << ::GetLastError();
        }
        ::SetWinEventHook(EVENT_MIN, EVENT_MAX, nullptr, &Velqa::OnEvent, process_.dwProcessId, 0,
                          WINEVENT_OUTOFCONTEXT);
    }

    ~Velqa() {
        if (process_.hProcess != nullptr) {
            if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(process_.hProcess, 99);
            }
            ::CloseHandle(process_.hProcess);
            ::CloseHandle(process_.hThread);
        }
    }

    bool Running() const {
        return process_.hProcess != nullptr &&
               ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
    }

    // Waits until `condition` holds: the process's window events (and its end) wake the check,
    // which also runs a few times a second in case an event is not reported.
    bool WaitUntil(const std::function<bool()>& condition) const {
        const auto deadline = std::chrono::steady_clock::now() + kBudget;
        while (!condition()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            const HANDLE handles[] = {process_.hProcess};
            ::MsgWaitForMultipleObjects(1, handles, FALSE,
                                        static_cast<DWORD>(std::min<long long>(left.count(), 250)),
                                        QS_ALLINPUT);
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::DispatchMessageW(&message);
            }
        }
        return true;
    }

    // The shown top-level dialogs of the process.
    std::vector<HWND> Dialogs() const {
        struct Search {
            DWORD pid;
            std::vector<HWND> found;
        } search{process_.dwProcessId, {}};
        ::EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                DWORD pid = 0;
                ::GetWindowThreadProcessId(window, &pid);
                if (pid == s->pid && ::IsWindowVisible(window) && ClassOf(window) == L"#32770") {
                    s->found.push_back(window);
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    // Waits for a shown dialog of the process other than `except`.
    HWND WaitForDialog(HWND except = nullptr) const {
        HWND found = nullptr;
        WaitUntil([&] {
            for (HWND w : Dialogs()) {
                if (w != except) {
                    found = w;
                    return true;
                }
            }
            return !Running();
        });
        return found;
    }

    bool WaitGone(HWND window) const {
        return WaitUntil([&] { return !::IsWindow(window) || !::IsWindowVisible(window); });
    }

    // The exit status once the process ended within the budget, else -1.
    int WaitForExit() const {
        if (!WaitUntil([this] { return !Running(); })) {
            return -1;
        }
        DWORD status = 0;
        ::GetExitCodeProcess(process_.hProcess, &status);
        return static_cast<int>(status);
    }

  private:
    static void CALLBACK OnEvent(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
        // Waking the wait is all it takes.
    }

    PROCESS_INFORMATION process_{};
};

// Posts a click on the button `id` of `dialog`, as the dialog manager's click would arrive.
void Click(HWND dialog, int id) {
    const HWND button = ::GetDlgItem(dialog, id);
    ASSERT_NE(nullptr, button) << "no control " << id;
    ::PostMessageW(button, BM_CLICK, 0, 0);
}

// The text of a message box (its static text has the id 0xFFFF).
std::string MessageBoxText(HWND box) {
    return Narrow(TextOf(::GetDlgItem(box, 0xFFFF)));
}

// Saves what the screen shows of `window` as a 24-bit BMP named `name` in VELQA_ARTIFACT_DIR.
void SaveScreenshot(HWND window, const std::string& name) {
    const char* dir = std::getenv("VELQA_ARTIFACT_DIR");
    if (dir == nullptr || *dir == '\0') {
        return;
    }
    // Drawn through: what was posted before has been painted.
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT r{};
    ::GetWindowRect(window, &r);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    const HDC screen = ::GetDC(nullptr);
    const HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files keep it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    ::GdiFlush();
    const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + size;
    const std::wstring path = Wide(std::string(dir) + "\\" + name + ".bmp");
    if (FILE* out = ::_wfopen(path.c_str(), L"wb")) {
        std::fwrite(&file, sizeof file, 1, out);
        std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out);
        std::fwrite(bits, 1, size, out);
        std::fclose(out);
    } else {
        ADD_FAILURE() << "cannot write " << Narrow(path);
    }
    ::SelectObject(memory, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
}

// Opens the WiFi settings from the main window, keeps a picture of it as `name` and closes
// it with Cancel.
void ShowWifiSettings(const Velqa& velqa, HWND main, const std::string& name) {
    Click(main, res::IDC_WIFI_SETTINGS);
    const HWND wifi = velqa.WaitForDialog(main);
    ASSERT_NE(nullptr, wifi) << "no WiFi settings dialog";
    SaveScreenshot(wifi, name);
    Click(wifi, IDCANCEL);
    ASSERT_TRUE(velqa.WaitGone(wifi));
}

// The main window of `velqa`, found by its title.
HWND MainWindow(const Velqa& velqa) {
    HWND main = nullptr;
    velqa.WaitUntil([&] {
        for (HWND w : velqa.Dialogs()) {
            if (TextOf(w) == kMainTitle) {
                main = w;
                return true;
            }
        }
        return !velqa.Running();
    });
    return main;
}

TEST(VelqaWindow, RunsAnUpdateFromAPostedClickOnStart) {
    Velqa velqa;
    const HWND main = MainWindow(velqa);
    ASSERT_NE(nullptr, main) << "no window titled \"VELQA software update ( v " VELQA_VERSION_TEXT
                                " )\"";
    // pass.ini's serial number is in its field before anything is clicked.
    EXPECT_FALSE(TextOf(::GetDlgItem(main, res::IDC_SERIAL)).empty());

    Click(main, res::IDC_START_UPDATE);
    // The run ends with a box that says how it went.
    const HWND box = velqa.WaitForDialog(main);
    ASSERT_NE(nullptr, box) << "the run showed no box";
    const std::string status = Narrow(TextOf(::GetDlgItem(main, res::IDC_STATUS)));
    EXPECT_NE(std::string::npos, status.find("Downloading file: ")) << status;
    std::printf("box: %s\n", MessageBoxText(box).c_str());
    Click(box, IDOK);
    ASSERT_TRUE(velqa.WaitGone(box));
    SaveScreenshot(main, "velqa_win_en");
    ShowWifiSettings(velqa, main, "velqa_win_wifi_en");

    Click(main, IDOK);  // Exit
    EXPECT_EQ(0, velqa.WaitForExit());
}

TEST(VelqaWindow, ShowsThePolicyInTheConsentDialogsRichEdit) {
    Velqa velqa;
    const HWND main = MainWindow(velqa);
    ASSERT_NE(nullptr, main);
    Click(main, res::IDC_CHANGE_USER_INFO);
    const HWND consent = velqa.WaitForDialog(main);
    ASSERT_NE(nullptr, consent);
    const HWND text = ::GetDlgItem(consent, res::IDC_POLICY_TEXT);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0, ::lstrcmpiW(L"RICHEDIT50W", ClassOf(text).c_str())) << Narrow(ClassOf(text));

    std::string rtf;
    for (const char* const* piece = res::EnglishPolicyPieces; *piece != nullptr; ++piece) {
        rtf += *piece;
    }
    EXPECT_EQ(Lines(ui::RtfPlainText(ui::ReadRtf(rtf))), Lines(Narrow(TextOf(text))));
    SaveScreenshot(consent, "velqa_win_consent_en");

    // Denied: a warning box says so, and the main window stays.
    Click(consent, IDCANCEL);
    ASSERT_TRUE(velqa.WaitGone(consent));
    const HWND box = velqa.WaitForDialog(main);
    ASSERT_NE(nullptr, box);
    Click(box, IDOK);
    ASSERT_TRUE(velqa.WaitGone(box));
    Click(main, IDOK);
    EXPECT_EQ(1, velqa.WaitForExit()) << "a warning was shown";
}

// Run with LC_ALL=ja_JP.UTF-8 (wine's user interface language follows it).
TEST(VelqaWindow, SpeaksJapaneseOnAJapaneseDesktop) {
    ASSERT_EQ(0x0411, ::GetUserDefaultUILanguage()) << "not started on a Japanese desktop";
    Velqa velqa;
    HWND main = nullptr;
    ASSERT_TRUE(velqa.WaitUntil([&] {
        const auto dialogs = velqa.Dialogs();
        main = dialogs.empty() ? nullptr : dialogs.front();
        return main != nullptr;
    }));
    const std::string start = Narrow(TextOf(::GetDlgItem(main, res::IDC_START_UPDATE)));
    // Japanese characters take three bytes in UTF-8, led by 0xE3 to 0xE9; the English caption
    // has none.
    EXPECT_TRUE(std::any_of(start.begin(), start.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0xE0;
    })) << start;
    SaveScreenshot(main, "velqa_win_ja");
    ShowWifiSettings(velqa, main, "velqa_win_wifi_ja");
    Click(main, IDOK);
    EXPECT_EQ(0, velqa.WaitForExit());
}

}  // namespace
