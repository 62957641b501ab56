// The wx backend on a real display (scripts/test starts Xvfb; without DISPLAY these tests
// skip): dialogs built from their templates, styles, tab order and keys, input through wx
// events, posted messages, message boxes from workers, the save dialog, opening documents,
// the rich text control, coalesced redraws, and screenshots of the main window in English and
// Japanese (saved under artifacts/ in the build folder).
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/iconbndl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "res/dialogs.h"
#include "tests/support/wx_screen.h"
#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/window.h"
#include "ui/wx/wx_backend.h"
#include "ui/wx/wx_test_access.h"

// Readable rectangles and sizes in failure messages.
void PrintTo(const wxRect& r, std::ostream* os) {
    *os << r.x << "," << r.y << " " << r.width << "x" << r.height;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the global
// namespace, where the wx types live. Moved into the unnamed namespace below, they would no longer
// be found.
void PrintTo(const wxSize& s, std::ostream* os) {
    *os << s.x << "x" << s.y;
}

namespace {

using namespace std::chrono_literals;
using testsupport::Activate;
using testsupport::ArtifactPath;
using testsupport::RunProgram;
using testsupport::Screenshot;
using testsupport::Widget;
using testsupport::Window;
using ui::CDialog;
using ui::IDCANCEL;
using ui::IDNO;
using ui::IDOK;
using ui::IDYES;
using ui::wx::WxScript;
using ui::wx::WxTestAccess;
namespace fs = std::filesystem;

// A worker's numbered posts: wParam is the worker's index, lParam its running number. The box test
// uses it too, as plain traffic with worker 0.
constexpr unsigned kMsgSequence = ui::WM_USER + 1;
// A progress report: wParam is the total and lParam the position reached, so (5000, 1) is drawn as
// "1/5000 Files".
constexpr unsigned kMsgProgress = ui::WM_USER + 2;
// A worker's last post. It follows the storing of the worker's results, so once a script has seen
// it the test may read them.
constexpr unsigned kMsgDone = ui::WM_USER + 9;

// A fresh folder that lasts as long as the object; the destructor removes it with its contents.
struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velqa-wx-XXXXXX").string();
        // mkdtemp overwrites the six X's in place with a unique ending, so it needs a writable
        // buffer; that is why the pattern is a non-const string and data() is passed.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing, and an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Switches the process's working directory for a scope. Declare it after the TempDir it enters:
// locals are destroyed in reverse order, so the process leaves the folder before the folder is
// removed.
struct WorkingDirectory {
    // The old directory is read in the initializer list, before the body changes it; the
    // destructor needs that value to go back.
    explicit WorkingDirectory(const fs::path& dir) : previous(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirectory() { fs::current_path(previous); }
    fs::path previous;
};

// Records every command (except IDOK and IDCANCEL, which keep their default handling) and
// every posted message it is sent.
class RecordingDialog : public CDialog {
  public:
    explicit RecordingDialog(const ui::DialogTemplate& tmpl) : CDialog(tmpl) {
        for (const auto& c : tmpl.controls) {
            if (c.id > 0 && c.id != IDOK && c.id != IDCANCEL) {
                // The id is captured by value, so each handler records its own control. The
                // handler does nothing else, so what the click changed on screen comes from the
                // backend and not from this class.
                OnCommandId(c.id, [this, id = c.id] { commands.push_back(id); });
            }
        }
        for (unsigned m : {kMsgSequence, kMsgProgress, kMsgDone}) {
            OnMessageId(m, [this, m](std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
                // Handlers run on the window's thread even when a worker posted the message. This
                // is why the two vectors need no lock.
                EXPECT_TRUE(ui::IsUiThread());
                messages.push_back({m, w, l});
                if (m == kMsgProgress) {
                    // The controls are changed for each report without any throttling. The redraw
                    // test depends on this: with 5000 reports, fewer redraws can come only from
                    // the backend joining them.
                    GetDlgItem(res::IDC_FILES_PROGRESS)->SetRange(0, static_cast<int>(w));
                    GetDlgItem(res::IDC_FILES_PROGRESS)->SetPos(static_cast<int>(l));
                    GetDlgItem(res::IDC_FILE_COUNTER)
                        ->SetWindowText(std::to_string(l) + "/" + std::to_string(w) + " Files");
                }
                return 0;
            });
        }
    }
    // Scans the whole list on each call. Scripts use it in WaitUntil conditions to learn that the
    // expected number of posts has been handled.
    int Count(unsigned message) const {
        int n = 0;
        for (const auto& m : messages) {
            n += m.message == message ? 1 : 0;
        }
        return n;
    }

    struct Message {
        unsigned message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
    };
    // Ids in the order in which the commands arrived, with repeats kept: clicking the same check
    // box twice gives two entries.
    std::vector<int> commands;
    // Posts in the order of handling, which the ordering test compares with the order of sending.
    std::vector<Message> messages;
};

// Gives the test access function the plain bool(CDialog&) shape, so that scripts can pass it to
// WaitUntil by name.
bool Drawn(CDialog& d) {
    return WxTestAccess::Drawn(d);
}

// The key goes through the X server to whichever window has the input focus, so the dialog has to
// be activated first. The call returns without knowing whether the dialog has handled the key; a
// script must wait for the effect before it sends the next one.
void PressKey(const std::string& key) {
    EXPECT_EQ(0, RunProgram({"xdotool", "key", "--clearmodifiers", key})) << key;
}

class WxBackendTest : public testsupport::WxScreenTest {
  protected:
    // The name passed here is also the title that the worker box test expects on its message box,
    // so the two strings have to change together.
    WxBackendTest() : WxScreenTest("ui_wx_backend_test") {}
};

TEST_F(WxBackendTest, EveryControlSitsWhereItsTemplatePutsIt) {
    for (const ui::DialogTemplate* tmpl :
         {&res::MainDialog(), &res::UserDetailsDialog(), &res::WifiSettingsDialog(),
          &res::PrivacyPolicyDialog()}) {
        CDialog dialog(*tmpl);
        // Set inside the script step. Without it, a script that never reached its checks would let
        // the test pass.
        bool checked = false;
        // The script is registered under the template's id before DoModal, because DoModal does
        // not return until the dialog has ended. The steps run while it is open.
        WxTestAccess::When(tmpl->id)
            .WaitUntil(Drawn)
            .Do([&](CDialog& d) {
                checked = true;
                wxDialog* w = Window(d);
                // Dialog units come from the font the dialog is drawn with.
                EXPECT_EQ(tmpl->pointSize, w->GetFont().GetPointSize()) << tmpl->id;
                int lettersWidth = 0;
                int height = 0;
                const wxFont font = w->GetFont();
                w->GetTextExtent(ui::wx::kBaseUnitLetters, &lettersWidth, &height, nullptr, nullptr,
                                 &font);
                // The base units are obtained twice: as the backend stored them, and measured here
                // from the live window's font. If the two differ, the rectangles compared below
                // would agree with each other but not with the text on screen.
                const auto du = WxTestAccess::UnitsOf(d);
                const auto measured =
                    ui::wx::DialogUnitsFromMetrics(lettersWidth, w->GetCharHeight());
                EXPECT_EQ(measured.baseX, du.baseX) << tmpl->id;
                EXPECT_EQ(measured.baseY, du.baseY) << tmpl->id;

                // The template's size is that of the client area; caption and frame come on top of
                // it, so GetSize would be the wrong thing to compare.
                EXPECT_EQ(wxSize(du.X(tmpl->width), du.Y(tmpl->height)), w->GetClientSize())
                    << tmpl->id;
                for (std::size_t i = 0; i < tmpl->controls.size(); ++i) {
                    const auto& c = tmpl->controls[i];
                    const wxRect expected(du.X(c.x), du.Y(c.y), du.X(c.width), du.Y(c.height));
                    // Looked up by position in the template, not by id, so controls without a
                    // usable id of their own are checked as well.
                    wxWindow* widget = WxTestAccess::WidgetAt(d, i);
                    // A failed ASSERT leaves just this lambda. The script's Escape still follows,
                    // so DoModal returns and the loop goes on with the next template.
                    ASSERT_NE(nullptr, widget) << tmpl->id << "/" << c.id;
                    EXPECT_EQ(expected, widget->GetRect()) << tmpl->id << "/" << c.id;
                    // What GTK really gave the widget, not only what wx asked for.
                    const auto allocated = WxTestAccess::AllocatedRect(widget);
                    ASSERT_TRUE(allocated.has_value()) << tmpl->id << "/" << c.id;
                    EXPECT_EQ(expected, *allocated) << tmpl->id << "/" << c.id;
                }
                Screenshot(w, ArtifactPath("dialog_" + std::to_string(tmpl->id) + ".png"));
            })
            .Escape();
        // Escape ends a plain CDialog with IDCANCEL; any other result means that something else
        // closed it.
        EXPECT_EQ(IDCANCEL, dialog.DoModal()) << tmpl->id;
        EXPECT_TRUE(checked) << tmpl->id;
    }
}

// An X property of a window as xprop prints it.
std::string XProperty(wxWindow* w, const char* name) {
    std::string out;
    // The exit status is not looked at. Callers search the printed text, so an absent property
    // simply fails to match.
    RunProgram({"xprop", "-id", std::to_string(WxTestAccess::XWindowOf(w)), name}, &out);
    return out;
}

// Whether the window belongs to another (and so stays out of the taskbar).
bool IsTransient(wxWindow* w) {
    // For a window with an owner xprop prints "window id # 0x..." after the property's name; for
    // one without, it says that the property was not found.
    return XProperty(w, "WM_TRANSIENT_FOR").find("window id") != std::string::npos;
}

// The window manager functions a window offers (_MOTIF_WM_HINTS: flags, functions, ...),
// of which 0x04 is moving and 0x20 closing; 0 when the window names none.
unsigned long MotifFunctions(wxWindow* w) {
    const std::string out = XProperty(w, "_MOTIF_WM_HINTS");
    // The values follow the equals sign. From "= 0x3, 0x1e, 0x7e, ..." the scan takes flags 0x3
    // and functions 0x1e: 0x1e & 0x04 is set, so the window can be moved, and 0x1e & 0x20 is zero,
    // so it offers no close.
    const auto eq = out.find('=');
    unsigned long flags = 0;
    unsigned long functions = 0;
    // Bit 0 of the flags says whether the functions field means anything. When the bit is clear,
    // the number there must not be used, so this counts as naming none.
    if (eq == std::string::npos ||
        std::sscanf(out.c_str() + eq + 1, " %lx, %lx", &flags, &functions) != 2 ||
        (flags & 1) == 0) {
        return 0;
    }
    return functions;
}

TEST_F(WxBackendTest, WindowAndControlStylesFollowTheTemplates) {
    // Declared out here because the second script compares the Wi-Fi dialog's parent with this
    // dialog's window.
    CDialog main(res::MainDialog());
    bool checkedMain = false;
    bool checkedWifi = false;
    WxTestAccess::When(res::IDD_MAIN)
        .WaitUntil(Drawn)
        .Do([&](CDialog& d) {
            checkedMain = true;
            wxDialog* w = Window(d);
            // Caption and modal frame; no system menu, so no close box; no owner, so a
            // taskbar entry of its own.
            EXPECT_TRUE(w->HasFlag(wxCAPTION));
            EXPECT_FALSE(w->HasFlag(wxSYSTEM_MENU));
            EXPECT_FALSE(w->HasFlag(wxCLOSE_BOX));
            EXPECT_FALSE(w->HasFlag(wxRESIZE_BORDER));
            EXPECT_EQ(nullptr, w->GetParent());
            EXPECT_FALSE(IsTransient(w));
            EXPECT_NE(std::string::npos,
                      XProperty(w, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_NORMAL"));
            const unsigned long functions = MotifFunctions(w);
            // This check also guards the next one: MotifFunctions returns 0 when there is no hint,
            // which alone would pass as "no close".
            EXPECT_NE(0u, functions & 0x04) << "it can be moved";
            EXPECT_EQ(0u, functions & 0x20) << "it offers no close";
            EXPECT_EQ(6u, w->GetIcons().GetIconCount());

            EXPECT_EQ(WxTestAccess::WidgetOf(d, res::IDC_START_UPDATE), w->GetDefaultItem());
            EXPECT_TRUE(Widget<wxTextCtrl>(d, res::IDC_STATUS)->IsMultiLine());
            EXPECT_TRUE(Widget<wxTextCtrl>(d, res::IDC_STATUS)->IsEditable());
            EXPECT_FALSE(Widget<wxTextCtrl>(d, res::IDC_SERIAL)->IsMultiLine());
            // ShowsTextPlainly returns an optional. Comparing with a filled optional makes a
            // missing answer fail here as well as in the password check, instead of reading as
            // false.
            EXPECT_EQ(std::optional<bool>(true),
                      WxTestAccess::ShowsTextPlainly(WxTestAccess::WidgetOf(d, res::IDC_SERIAL)));
            EXPECT_EQ(std::optional<bool>(false),
                      WxTestAccess::ShowsTextPlainly(WxTestAccess::WidgetOf(d, res::IDC_PASSWORD)));
            EXPECT_NE(nullptr, Widget<wxCheckBox>(d, res::IDC_NOTIFY));
            auto* bar = Widget<wxGauge>(d, res::IDC_FILES_PROGRESS);
            ASSERT_NE(nullptr, bar);
            EXPECT_TRUE(bar->HasFlag(wxBORDER_SIMPLE));
            EXPECT_NE(nullptr, Widget<wxStaticText>(d, res::IDC_STATUS_LABEL));
        })
        .Do([&](CDialog&) {
            // Opened from within a step of the main dialog's script, so this DoModal runs nested
            // while the main window stays open. The script registered below for the Wi-Fi id ends
            // it, and then the main script goes on to its Escape.
            CDialog wifi(res::WifiSettingsDialog());
            wifi.DoModal();
        })
        .Escape();
    WxTestAccess::When(res::IDD_WIFI_SETTINGS)
        .WaitUntil(Drawn)
        .Do([&](CDialog& d) {
            checkedWifi = true;
            wxDialog* w = Window(d);
            EXPECT_TRUE(w->HasFlag(wxCAPTION));
            EXPECT_TRUE(w->HasFlag(wxCLOSE_BOX));
            EXPECT_EQ(WxTestAccess::WindowOf(main), w->GetParent());
            EXPECT_TRUE(IsTransient(w));
            EXPECT_NE(std::string::npos,
                      XProperty(w, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"));
            // Radio groups start at the buttons with the group style.
            const std::pair<int, bool> groups[] = {
                {res::IDC_WIFI_STANDALONE, true}, {res::IDC_WIFI_CLIENT, false},
                {res::IDC_WIFI_OPEN, true},       {res::IDC_WIFI_WPA, false},
                {res::IDC_WIFI_WPA2, false},      {res::IDC_WIFI_DHCP, true},
                {res::IDC_WIFI_MANUAL, false},
            };
            for (const auto& [id, first] : groups) {
                auto* radio = Widget<wxRadioButton>(d, id);
                ASSERT_NE(nullptr, radio) << id;
                // Checked both ways. A missing wxRB_GROUP would join a group to the one before it,
                // and an extra one would split a group, so that two of its buttons could be on at
                // once.
                EXPECT_EQ(first, radio->HasFlag(wxRB_GROUP)) << id;
            }
            EXPECT_FALSE(Widget<wxTextCtrl>(d, res::IDC_WIFI_MAC)->IsEditable());
            EXPECT_EQ(WxTestAccess::WidgetOf(d, IDOK), w->GetDefaultItem());
        })
        .Escape();
    // Both scripts run inside this call, the Wi-Fi one in the nested loop, so the two flags can be
    // tested once it returns.
    main.DoModal();
    EXPECT_TRUE(checkedMain);
    EXPECT_TRUE(checkedWifi);
}

TEST_F(WxBackendTest, TabKeyWalksTheControlsInTemplateOrder) {
    CDialog main(res::MainDialog());
    // Statics and progress bars take no focus; everything else in template order, then round.
    const int order[] = {
        res::IDC_START_UPDATE,    res::IDC_STATUS,        res::IDC_SERIAL,
        res::IDC_PASSWORD,        res::IDC_NOTIFY,        res::IDC_CHANGE_USER_INFO,
        res::IDC_DOWNLOAD_MANUAL, res::IDC_WIFI_SETTINGS, IDOK};
    std::vector<int> seen;
    auto& script = WxTestAccess::When(res::IDD_MAIN).WaitUntil(Drawn);
    // Keys reach the dialog only after it has been activated, and the walk needs a known starting
    // point, so the script waits for the focus to be on IDOK before the first Tab.
    Activate(script).WaitUntil([](CDialog& d) { return d.FocusedId() == IDOK; });
    for (int id : order) {
        // One key at a time: the next Tab is sent after the focus has arrived at the expected
        // control. The id is captured by value because these steps run later, inside DoModal, when
        // the loop is long over.
        script.Do([](CDialog&) { PressKey("Tab"); }).WaitUntil([id, &seen](CDialog& d) {
            if (d.FocusedId() == id) {
                seen.push_back(id);
                return true;
            }
            return false;
        });
    }
    script
        .Do([](CDialog& d) {
            // The walk passes through the multi-line status box, where an unhandled Tab would be
            // inserted as a character instead of moving the focus.
            EXPECT_EQ("", d.GetDlgItem(res::IDC_STATUS)->GetWindowText()) << "Tab typed a tab";
        })
        .Escape();
    main.DoModal();
    EXPECT_EQ(std::vector<int>(std::begin(order), std::end(order)), seen);
}

TEST_F(WxBackendTest, EnterRunsTheDefaultButtonUnlessAButtonHasTheFocus) {
    // One key press with the focus on a given control, and the command that has to come of it.
    struct KeyCase {
        int focus;
        const char* key;
        int command;  // 0: the dialog ends
    };
    // The cases share one open dialog and run in this order. The Escape case has to stay last,
    // since it ends the dialog.
    const KeyCase cases[] = {
        {res::IDC_SERIAL, "Return", res::IDC_START_UPDATE},
        // the status box is multi-line without the want-return style
        {res::IDC_STATUS, "Return", res::IDC_START_UPDATE},
        {res::IDC_STATUS, "KP_Enter", res::IDC_START_UPDATE},
        {res::IDC_NOTIFY, "Return", res::IDC_START_UPDATE},
        {res::IDC_CHANGE_USER_INFO, "Return", res::IDC_CHANGE_USER_INFO},
        {res::IDC_SERIAL, "Escape", 0},
    };
    RecordingDialog main(res::MainDialog());
    auto& script = WxTestAccess::When(res::IDD_MAIN).WaitUntil(Drawn);
    Activate(script);
    // Counts while the script is being built, not while it runs. Each wait below captures its own
    // value by copy: 1 for the first case, up to 5 for the fifth.
    std::size_t expectedCommands = 0;
    for (const auto& c : cases) {
        script.Do([c](CDialog& d) {
            d.GotoDlgCtrl(c.focus);
            PressKey(c.key);
        });
        if (c.command != 0) {
            ++expectedCommands;
            // Waits until the key has been turned into its command. Without this the next step
            // could move the focus first, and the key would act on the wrong control.
            script.WaitUntil([&main, expectedCommands](CDialog&) {
                return main.commands.size() == expectedCommands;
            });
        }
    }
    script.Do([](CDialog& d) {
        EXPECT_EQ("", d.GetDlgItem(res::IDC_STATUS)->GetWindowText()) << "Enter typed a line end";
    });
    // The Escape key of the last case ends the dialog; the script has no Escape step of its own.
    EXPECT_EQ(IDCANCEL, main.DoModal());
    std::vector<int> expected;
    for (const auto& c : cases) {
        if (c.command != 0) {
            expected.push_back(c.command);
        }
    }
    // Compares the ids as well as the count the waits looked at, so a key that ran the wrong
    // button shows up here.
    EXPECT_EQ(expected, main.commands);
}

TEST_F(WxBackendTest, ClicksAndTypingReachTheControlsThroughWxEvents) {
    using ui::Control;
    RecordingDialog wifi(res::WifiSettingsDialog());
    // One action on the shared dialog: whether the backend should accept it, the commands recorded
    // so far, and an optional look at the controls.
    struct Step {
        const char* what;
        std::function<bool(CDialog&)> act;
        bool accepted;
        // The full list since the dialog opened, not just this step's share. A refused action, or
        // typing, therefore repeats the list of the step before.
        std::vector<int> commands;  // recorded after the step
        std::function<void(CDialog&)> check;
    };
    auto check = [](CDialog& d, int id) { return d.GetDlgItem(id)->GetCheck(); };
    // State carries over from step to step: "WPA2" still finds client mode checked, and the last
    // step clears the box that the third one checked. Reordering the steps means rewriting the
    // command lists.
    const Step steps[] = {
        {"client mode",
         [](CDialog& d) { return WxTestAccess::Click(d, res::IDC_WIFI_CLIENT); },
         true,
         {res::IDC_WIFI_CLIENT},
         [&](CDialog& d) {
             EXPECT_EQ(0, check(d, res::IDC_WIFI_STANDALONE));
             EXPECT_EQ(1, check(d, res::IDC_WIFI_CLIENT));
         }},
        {"WPA2",
         [](CDialog& d) { return WxTestAccess::Click(d, res::IDC_WIFI_WPA2); },
         true,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2},
         [&](CDialog& d) {
             EXPECT_EQ(0, check(d, res::IDC_WIFI_OPEN));
             EXPECT_EQ(0, check(d, res::IDC_WIFI_WPA));
             EXPECT_EQ(1, check(d, res::IDC_WIFI_WPA2));
             EXPECT_EQ(1, check(d, res::IDC_WIFI_CLIENT)) << "another group changed";
         }},
        {"show password",
         [](CDialog& d) { return WxTestAccess::Click(d, res::IDC_WIFI_SHOW_PASSWORD); },
         true,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2, res::IDC_WIFI_SHOW_PASSWORD},
         [&](CDialog& d) { EXPECT_EQ(1, check(d, res::IDC_WIFI_SHOW_PASSWORD)); }},
        {"type a name",
         [](CDialog& d) { return WxTestAccess::Type(d, res::IDC_WIFI_SSID, "net 1"); },
         true,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2, res::IDC_WIFI_SHOW_PASSWORD},
         [](CDialog& d) { EXPECT_EQ("net 1", d.GetDlgItem(res::IDC_WIFI_SSID)->GetWindowText()); }},
        {"type into the read-only MAC address",
         [](CDialog& d) { return WxTestAccess::Type(d, res::IDC_WIFI_MAC, "x"); },
         false,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2, res::IDC_WIFI_SHOW_PASSWORD},
         [](CDialog& d) { EXPECT_EQ("", d.GetDlgItem(res::IDC_WIFI_MAC)->GetWindowText()); }},
        {"click a disabled button",
         [](CDialog& d) {
             // Disabling takes effect on the widget at once, unlike a new text, so the click on
             // the next line already meets a disabled button. Hiding the radio button in the next
             // case works the same way.
             d.GetDlgItem(res::IDC_WIFI_RESET)->EnableWindow(false);
             return WxTestAccess::Click(d, res::IDC_WIFI_RESET);
         },
         false,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2, res::IDC_WIFI_SHOW_PASSWORD},
         nullptr},
        {"click a hidden radio button",
         [](CDialog& d) {
             d.GetDlgItem(res::IDC_WIFI_WPA)->ShowWindow(false);
             return WxTestAccess::Click(d, res::IDC_WIFI_WPA);
         },
         false,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2, res::IDC_WIFI_SHOW_PASSWORD},
         [&](CDialog& d) { EXPECT_EQ(0, check(d, res::IDC_WIFI_WPA)); }},
        {"click a static text",
         [](CDialog& d) { return WxTestAccess::Click(d, res::IDC_WIFI_SSID_LABEL); },
         false,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2, res::IDC_WIFI_SHOW_PASSWORD},
         nullptr},
        {"clear show password",
         [](CDialog& d) { return WxTestAccess::Click(d, res::IDC_WIFI_SHOW_PASSWORD); },
         true,
         {res::IDC_WIFI_CLIENT, res::IDC_WIFI_WPA2, res::IDC_WIFI_SHOW_PASSWORD,
          res::IDC_WIFI_SHOW_PASSWORD},
         [&](CDialog& d) { EXPECT_EQ(0, check(d, res::IDC_WIFI_SHOW_PASSWORD)); }},
    };
    auto& script = WxTestAccess::When(res::IDD_WIFI_SETTINGS).WaitUntil(Drawn);
    for (const auto& s : steps) {
        // The step is captured by reference. That holds because the array lives until the end of
        // the test and the script runs inside DoModal.
        script.Do([&s, &wifi](CDialog& d) {
            EXPECT_EQ(s.accepted, s.act(d)) << s.what;
            EXPECT_EQ(s.commands, wifi.commands) << s.what;
            // Two steps carry nullptr as their check, and calling an empty std::function would
            // throw.
            if (s.check) {
                s.check(d);
            }
        });
    }
    script.Click(IDCANCEL);  // no handler of its own: the dialog ends
    EXPECT_EQ(IDCANCEL, wifi.DoModal());

    // A multi-line edit keeps the platform's line ends.
    CDialog main(res::MainDialog());
    WxTestAccess::When(res::IDD_MAIN)
        .Type(res::IDC_STATUS, "one\r\ntwo\nthree")
        .Do([](CDialog& d) {
            // Both kinds of line end that went in, "\r\n" and a lone "\n", come back as "\r\n"
            // from the control, while the wx widget holds the same lines with "\n".
            EXPECT_EQ("one\r\ntwo\r\nthree", d.GetDlgItem(res::IDC_STATUS)->GetWindowText());
            EXPECT_EQ("one\ntwo\nthree", Widget<wxTextCtrl>(d, res::IDC_STATUS)->GetValue());
        })
        .Escape();
    main.DoModal();
}

TEST_F(WxBackendTest, ProgramChangesReachTheWidgets) {
    CDialog main(res::MainDialog());
    WxTestAccess::When(res::IDD_MAIN)
        .WaitUntil(Drawn)
        .Do([](CDialog& d) {
            auto* serial = Widget<wxTextCtrl>(d, res::IDC_SERIAL);
            d.GetDlgItem(res::IDC_SERIAL)->SetWindowText("ABC123");
            // Texts wait for the next coalesced redraw.
            EXPECT_EQ("", serial->GetValue());
            WxTestAccess::FlushUpdates();
            EXPECT_EQ("ABC123", serial->GetValue());

            d.GetDlgItem(res::IDC_STATUS)->SetWindowText("l1\r\nl2\r\n\u00E4\u3042");
            // The ampersand marks the access key. GetLabelText leaves it out, so the label reads
            // "Status".
            d.GetDlgItem(res::IDC_STATUS_LABEL)->SetWindowText("&Status");
            d.SetWindowText("VELQA \u30A2\u30C3\u30D7\u30C7\u30FC\u30C8");
            WxTestAccess::FlushUpdates();
            EXPECT_EQ(wxString::FromUTF8("l1\nl2\n\u00E4\u3042"),
                      Widget<wxTextCtrl>(d, res::IDC_STATUS)->GetValue());
            EXPECT_EQ("Status", Widget<wxStaticText>(d, res::IDC_STATUS_LABEL)->GetLabelText());
            EXPECT_EQ(wxString::FromUTF8("VELQA \u30A2\u30C3\u30D7\u30C7\u30FC\u30C8"),
                      Window(d)->GetTitle());

            // The caret at the end of the text: "\r\n" is one position on screen.
            ui::Control* status = d.GetDlgItem(res::IDC_STATUS);
            // "l1", "l2" and the two last letters make 6 units, and the two line ends add 2 each:
            // 10 in the control. The widget counts a line end as one position, so the caret must
            // land at 8. A UTF-8 byte count would give 13 and be wrong.
            const int end = 10;  // UTF-16 units of the whole text
            status->SetSel(end, end);
            status->ScrollCaret();
            WxTestAccess::FlushUpdates();
            long from = 0;
            long to = 0;
            Widget<wxTextCtrl>(d, res::IDC_STATUS)->GetSelection(&from, &to);
            EXPECT_EQ(8, from);
            EXPECT_EQ(8, to);

            d.GetDlgItem(res::IDC_CHANGE_USER_INFO)->EnableWindow(false);
            d.GetDlgItem(res::IDC_FILE_COUNTER)->ShowWindow(false);
            d.GetDlgItem(res::IDC_NOTIFY)->SetCheck(1);
            // No flush before these three checks: enabling, showing and checking go straight to
            // the widget, and only the texts above had to wait.
            EXPECT_FALSE(WxTestAccess::WidgetOf(d, res::IDC_CHANGE_USER_INFO)->IsEnabled());
            EXPECT_FALSE(WxTestAccess::WidgetOf(d, res::IDC_FILE_COUNTER)->IsShown());
            EXPECT_TRUE(Widget<wxCheckBox>(d, res::IDC_NOTIFY)->GetValue());

            // The password box shows its text plainly without a mask character.
            wxWindow* password = WxTestAccess::WidgetOf(d, res::IDC_PASSWORD);
            d.GetDlgItem(res::IDC_PASSWORD)->SetPasswordChar(0);
            EXPECT_EQ(std::optional<bool>(true), WxTestAccess::ShowsTextPlainly(password));
            d.GetDlgItem(res::IDC_PASSWORD)->SetPasswordChar(U'*');
            EXPECT_EQ(std::optional<bool>(false), WxTestAccess::ShowsTextPlainly(password));
        })
        .Do([](CDialog& d) {
            // Bars show (position - lower) of (upper - lower).
            struct BarCase {
                // What the program sets (lower, upper, pos) and what the wxGauge must then report
                // (range, value).
                int lower, upper, pos, range, value;
            };
            // For 1..5 at 3 the range is 5 - 1 = 4 and the value 3 - 1 = 2. Position 9 is held at
            // the top, 4, and -2 at the bottom, 0. The reversed range 1..0 and the empty range
            // 1..1 both become a bar of range 1 standing at 0.
            const BarCase cases[] = {
                {0, 100, 40, 100, 40}, {1, 5, 3, 4, 2}, {1, 5, 9, 4, 4},
                {1, 5, -2, 4, 0},      {1, 0, 0, 1, 0}, {1, 1, 1, 1, 0},
            };
            auto* bar = Widget<wxGauge>(d, res::IDC_FILES_PROGRESS);
            for (const auto& c : cases) {
                d.GetDlgItem(res::IDC_FILES_PROGRESS)->SetRange(c.lower, c.upper);
                d.GetDlgItem(res::IDC_FILES_PROGRESS)->SetPos(c.pos);
                // Needed in each round: otherwise the gauge could still show the case before.
                WxTestAccess::FlushUpdates();
                EXPECT_EQ(c.range, bar->GetRange()) << c.lower << ".." << c.upper << " @" << c.pos;
                EXPECT_EQ(c.value, bar->GetValue()) << c.lower << ".." << c.upper << " @" << c.pos;
            }
        })
        .Escape();
    main.DoModal();
}

TEST_F(WxBackendTest, AppendedTextIsAddedToTheWidgetPieceByPiece) {
    CDialog main(res::MainDialog());
    WxTestAccess::When(res::IDD_MAIN)
        .WaitUntil(Drawn)
        .Do([](CDialog& d) {
            ui::Control* status = d.GetDlgItem(res::IDC_STATUS);
            auto* edit = Widget<wxTextCtrl>(d, res::IDC_STATUS);
            status->SetWindowText("one\r\n");
            WxTestAccess::FlushUpdates();
            // The lone "\r" is held back: the widget shows "two" with no line end until the "\n"
            // arrives with the next piece. Converting each piece by itself would give a wrong or
            // doubled line end.
            status->AppendText("two\r");  // a line end split between two pieces
            WxTestAccess::FlushUpdates();
            EXPECT_EQ("one\ntwo", edit->GetValue());
            status->AppendText("\nthree\r\n");
            status->AppendText("\u00E4");  // two pieces between two redraws
            WxTestAccess::FlushUpdates();
            EXPECT_EQ(wxString::FromUTF8("one\ntwo\nthree\n\u00E4"), edit->GetValue());

            // The caret at the end, as every report puts it.
            const int end = status->GetWindowTextLength();
            status->SetSel(end, end);
            status->ScrollCaret();
            WxTestAccess::FlushUpdates();
            long from = 0;
            long to = 0;
            edit->GetSelection(&from, &to);
            EXPECT_EQ(edit->GetLastPosition(), from);
            EXPECT_EQ(edit->GetLastPosition(), to);

            // What the user typed is the control's text; a later piece follows it.
            edit->SetValue("typed\nline");  // as typing does: the control takes it
            EXPECT_EQ("typed\r\nline", status->GetWindowText());
            status->AppendText(" more");
            WxTestAccess::FlushUpdates();
            EXPECT_EQ("typed\nline more", edit->GetValue());

            // A text set whole replaces what was appended before the redraw.
            status->AppendText("lost");
            status->SetWindowText("new");
            status->AppendText(" ending");
            WxTestAccess::FlushUpdates();
            EXPECT_EQ("new ending", edit->GetValue());

            // A file's line, as a run reports it in pieces: its short words are bound to the
            // word before them where the line wraps; the control keeps the text as given.
            status->SetWindowText("Downloading file: Reports\\Daily\\table.css");
            status->AppendText(" - 160 bytes:");
            status->AppendText(" OK\r\n\r\n");
            WxTestAccess::FlushUpdates();
            EXPECT_EQ(wxString::FromUTF8("Downloading file: Reports\\Daily\\table.css\u00A0-"
                                         "\u00A0160 bytes:\u00A0OK\n\n"),
                      edit->GetValue());
            EXPECT_EQ("Downloading file: Reports\\Daily\\table.css - 160 bytes: OK\r\n\r\n",
                      status->GetWindowText());
        })
        .Escape();
    main.DoModal();
}

TEST_F(WxBackendTest, ThousandsOfReportsAreDrawnInFewRedraws) {
    constexpr int kReports = 5000;
    RecordingDialog main(res::MainDialog());
    int redrawsBefore = 0;
    WxTestAccess::When(res::IDD_MAIN)
        .WaitUntil(Drawn)
        .Do([&](CDialog& d) {
            // Taken once the dialog has been drawn, so the redraws of opening it are not counted
            // against the reports.
            redrawsBefore = WxTestAccess::RedrawCount(d);
            // The worker gets a copy of the window handle and not the dialog reference; posting is
            // the one thing it does with the window.
            const ui::WindowHandle hwnd = d.GetSafeHwnd();
            ui::StartWorker([hwnd] {
                for (int i = 1; i <= kReports; ++i) {
                    ui::PostMessage(hwnd, kMsgProgress, kReports, i);
                }
            });
        })
        .WaitUntil([&](CDialog&) { return main.Count(kMsgProgress) == kReports; })
        .Do([&](CDialog& d) {
            // The last reports may still be waiting for their redraw when the message count is
            // reached, so they are drawn before the widgets are read.
            WxTestAccess::FlushUpdates();
            EXPECT_EQ(kReports, Widget<wxGauge>(d, res::IDC_FILES_PROGRESS)->GetValue());
            EXPECT_EQ("5000/5000 Files",
                      Widget<wxStaticText>(d, res::IDC_FILE_COUNTER)->GetLabelText());
            const int redraws = WxTestAccess::RedrawCount(d) - redrawsBefore;
            // At least one redraw shows that the count works at all. The upper limit is 5000 / 10
            // = 500, so the reports must share redraws at ten to one or better.
            EXPECT_GE(redraws, 1);
            EXPECT_LT(redraws, kReports / 10);
        })
        .Escape();
    main.DoModal();
}

TEST_F(WxBackendTest, PostedMessagesArriveInOrder) {
    constexpr int kPerWorker = 10000;
    RecordingDialog main(res::MainDialog());
    WxTestAccess::When(res::IDD_MAIN)
        .Do([](CDialog& d) {
            const ui::WindowHandle hwnd = d.GetSafeHwnd();
            // Two workers post at the same time, so their messages may mix in any way. What must
            // hold is the order within each worker, which is why the worker's index travels with
            // each message.
            for (std::uintptr_t worker = 0; worker < 2; ++worker) {
                ui::StartWorker([hwnd, worker] {
                    for (int i = 0; i < kPerWorker; ++i) {
                        ui::PostMessage(hwnd, kMsgSequence, worker, i);
                    }
                });
            }
        })
        .WaitUntil([&](CDialog&) { return main.Count(kMsgSequence) == 2 * kPerWorker; })
        .Escape();
    main.DoModal();
    // The next number expected from each worker. A lost, repeated or overtaking message breaks the
    // equality at the first place it occurs.
    std::intptr_t next[2] = {0, 0};
    for (const auto& m : main.messages) {
        // Comes first because wParam is used as an array index right after; the ASSERT ends the
        // test before a wrong value gets there.
        ASSERT_LT(m.wParam, 2u);
        ASSERT_EQ(next[m.wParam], m.lParam) << "worker " << m.wParam;
        ++next[m.wParam];
    }
    EXPECT_EQ(kPerWorker, next[0]);
    EXPECT_EQ(kPerWorker, next[1]);
}

TEST_F(WxBackendTest, WorkerBoxIsShownAndAnsweredWhilePostsFlow) {
    RecordingDialog main(res::MainDialog());
    // Written by the worker and read on the window's thread while the worker may still be running,
    // hence atomic.
    std::atomic<int> answer{0};
    WxTestAccess::When(res::IDD_MAIN)
        .Do([&](CDialog& d) {
            const ui::WindowHandle hwnd = d.GetSafeHwnd();
            ui::StartWorker([hwnd, &answer] {
                // The call holds the worker until the box is answered. The done message is posted
                // after the answer has been stored, so a script that has seen it can rely on the
                // answer.
                answer = ui::MessageBox("Replace the file?", ui::MB_YESNO | ui::MB_ICONQUESTION);
                ui::PostMessage(hwnd, kMsgDone, 0, answer);
            });
        })
        .WaitUntil([](CDialog&) { return WxTestAccess::ShownBox().has_value(); })
        .Do([&](CDialog& d) {
            const auto box = WxTestAccess::ShownBox();
            EXPECT_EQ("Replace the file?", box->text);
            EXPECT_EQ(ui::MessageBoxTitle(), box->title);
            EXPECT_EQ("ui_wx_backend_test", box->title);
            EXPECT_EQ(ui::MB_YESNO | ui::MB_ICONQUESTION, box->flags);
            EXPECT_TRUE(box->fromWorker);
            wxDialog* window = WxTestAccess::ShownBoxWindow();
            EXPECT_EQ("ui_wx_backend_test", window->GetTitle());
            EXPECT_TRUE(window->IsModal());
            // The buttons are found by their answer ids. A yes/no box has exactly these two of the
            // three ids looked for here: no OK button may be present.
            EXPECT_NE(nullptr, dynamic_cast<wxButton*>(window->FindWindow(IDYES)));
            EXPECT_NE(nullptr, dynamic_cast<wxButton*>(window->FindWindow(IDNO)));
            EXPECT_EQ(nullptr, window->FindWindow(IDOK));
            // Still the starting value: a MessageBox call that returned early would already have
            // stored something.
            EXPECT_EQ(0, answer.load()) << "the worker did not wait for the answer";
            Screenshot(window, ArtifactPath("message_box.png"));
            // Reports keep arriving while the box waits.
            const ui::WindowHandle hwnd = d.GetSafeHwnd();
            // A second worker is needed because the first is held in its MessageBox call. Its 100
            // posts must be handled while the box is still open, which the step after the wait
            // confirms.
            ui::StartWorker([hwnd] {
                for (int i = 0; i < 100; ++i) {
                    ui::PostMessage(hwnd, kMsgSequence, 0, i);
                }
            });
        })
        .WaitUntil([&](CDialog&) { return main.Count(kMsgSequence) == 100; })
        .Do([](CDialog&) { EXPECT_TRUE(WxTestAccess::ShownBox().has_value()); })
        .AnswerBox(IDYES)
        .WaitUntil([&](CDialog&) { return main.Count(kMsgDone) == 1; })
        .Escape();
    main.DoModal();
    EXPECT_EQ(IDYES, answer.load());
    // The records outlast the boxes and the dialog, so they can be read after DoModal has
    // returned.
    const auto boxes = WxTestAccess::Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(IDYES, boxes[0].answer);
    EXPECT_TRUE(boxes[0].fromWorker);
}

TEST_F(WxBackendTest, BoxesAnswerKeysAndTheCloseBoxAsTheSystemBoxesDo) {
    // Stands for closing the window instead of pressing a key; wx key codes are not negative, so
    // it cannot be mistaken for one.
    constexpr int kClose = -1;
    struct KeyCase {
        unsigned flags;
        int key;
        int answer;  // 0: the box stays open
    };
    const KeyCase cases[] = {
        {ui::MB_OK, WXK_RETURN, IDOK},
        {ui::MB_OK | ui::MB_ICONINFORMATION, WXK_ESCAPE, IDOK},
        {ui::MB_OK | ui::MB_ICONWARNING, kClose, IDOK},
        {ui::MB_YESNO | ui::MB_ICONQUESTION, WXK_RETURN, IDYES},
        {ui::MB_YESNO | ui::MB_ICONQUESTION, WXK_NUMPAD_ENTER, IDYES},
        {ui::MB_YESNO | ui::MB_ICONQUESTION, WXK_ESCAPE, 0},  // no cancel answer
        {ui::MB_YESNO, kClose, 0},
    };
    CDialog main(res::MainDialog());
    WxTestAccess::When(res::IDD_MAIN)
        .Do([&](CDialog&) {
            for (const auto& c : cases) {
                bool stayedOpen = false;
                // MessageBox blocks this thread in a loop of its own, so the key press has to be
                // queued beforehand. It then runs inside that loop, with the box open.
                ui::CurrentBackend().Post([&] {
                    wxDialog* box = WxTestAccess::ShownBoxWindow();
                    ASSERT_NE(nullptr, box);
                    if (c.key == kClose) {
                        // Close sends the same close event as the window's close box, and the box
                        // may refuse it, as the yes/no case expects.
                        box->Close();
                    } else {
                        // A wxEVT_CHAR_HOOK event reaches the dialog ahead of any focused child,
                        // which is where wx dialogs look at Enter and Escape.
                        wxKeyEvent key(wxEVT_CHAR_HOOK);
                        key.m_keyCode = c.key;
                        box->HandleWindowEvent(key);
                    }
                    // Queued a second time so that the look comes after the key or close has taken
                    // effect. A box that is still open is then ended with No; otherwise the
                    // MessageBox call below would never return.
                    ui::CurrentBackend().Post([&] {
                        if (WxTestAccess::ShownBox()) {
                            stayedOpen = true;
                            WxTestAccess::PressBoxButton(IDNO);
                        }
                    });
                });
                const int answer = ui::MessageBox("Question", c.flags);
                if (c.answer == 0) {
                    EXPECT_TRUE(stayedOpen) << c.flags << " key " << c.key;
                    // The No here comes from PressBoxButton above and not from the key; stayedOpen
                    // tells the two apart.
                    EXPECT_EQ(IDNO, answer) << c.flags << " key " << c.key;
                } else {
                    EXPECT_FALSE(stayedOpen) << c.flags << " key " << c.key;
                    EXPECT_EQ(c.answer, answer) << c.flags << " key " << c.key;
                }
            }
        })
        .Escape();
    main.DoModal();
    // One record for each of the seven cases, so no case was skipped and none opened a second box.
    EXPECT_EQ(std::size(cases), WxTestAccess::Boxes().size());
}

TEST_F(WxBackendTest, YesNoButtonsFollowTheInterfaceLanguage) {
    // The locale variables for one box and the button labels they should give, access keys
    // included.
    struct LanguageCase {
        const char* language;
        const char* lcAll;
        const char* lang;
        const char* yes;
        const char* no;
    };
    const LanguageCase cases[] = {
        {"", "", "ja_JP.UTF-8", "\u306F\u3044(&Y)", "\u3044\u3044\u3048(&N)"},
        {"", "C", "ja_JP.UTF-8", "&Yes", "&No"},  // LC_ALL comes first
        {"ja", "en_US.UTF-8", "", "\u306F\u3044(&Y)", "\u3044\u3044\u3048(&N)"},
        {"ja", "C", "", "&Yes", "&No"},  // LANGUAGE counts only outside the C locale
        {"", "", "zh_CN.UTF-8", "&Yes", "&No"},
        {"", "", "", "&Yes", "&No"},
    };
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // nullopt means the variable was not set at all, which differs from set but empty; the loop at
    // the end restores the two differently. The values are copied because setenv may invalidate
    // what getenv returned.
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    CDialog main(res::MainDialog());
    WxTestAccess::When(res::IDD_MAIN)
        .Do([&](CDialog&) {
            for (const auto& c : cases) {
                setenv("LANGUAGE", c.language, 1);
                setenv("LC_ALL", c.lcAll, 1);
                // LC_MESSAGES ranks between LC_ALL and LANG. Left over from the surrounding
                // environment, it would override the LANG of a case.
                unsetenv("LC_MESSAGES");
                setenv("LANG", c.lang, 1);
                // Posted before the blocking call, as the labels can be read only while the box is
                // open. Pressing No at the end lets the loop go on to the next case.
                ui::CurrentBackend().Post([&c] {
                    wxDialog* box = WxTestAccess::ShownBoxWindow();
                    ASSERT_NE(nullptr, box);
                    // GetLabel keeps the ampersand, so the access key is compared along with the
                    // word.
                    EXPECT_EQ(wxString::FromUTF8(c.yes), box->FindWindow(IDYES)->GetLabel())
                        << c.language << "|" << c.lcAll << "|" << c.lang;
                    EXPECT_EQ(wxString::FromUTF8(c.no), box->FindWindow(IDNO)->GetLabel())
                        << c.language << "|" << c.lcAll << "|" << c.lang;
                    WxTestAccess::PressBoxButton(IDNO);
                });
                ui::MessageBox("Question", ui::MB_YESNO | ui::MB_ICONQUESTION);
            }
        })
        .Escape();
    main.DoModal();
    // The environment belongs to the whole process; without this the tests that run later would
    // inherit the last case's language.
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (saved[i]) {
            setenv(names[i], saved[i]->c_str(), 1);
        } else {
            unsetenv(names[i]);
        }
    }
}

TEST_F(WxBackendTest, BoxesFromTheWindowThreadAreAnsweredByTheTestsAnswers) {
    CDialog main(res::MainDialog());
    std::vector<int> answers;
    WxTestAccess::When(res::IDD_MAIN)
        .Do([&](CDialog&) {
            // With a handler set, the two calls below are answered without a posted step that
            // presses a button. MB_TYPEMASK strips the icon bits, so MB_YESNO | MB_ICONQUESTION
            // compares equal to MB_YESNO.
            WxTestAccess::SetBoxHandler([](const ui::BoxRecord& box) {
                return (box.flags & ui::MB_TYPEMASK) == ui::MB_YESNO ? IDYES : IDOK;
            });
            answers.push_back(ui::MessageBox("Saved", ui::MB_OK | ui::MB_ICONINFORMATION));
            answers.push_back(ui::MessageBox("Again?", ui::MB_YESNO | ui::MB_ICONQUESTION));
        })
        .Escape();
    main.DoModal();
    EXPECT_EQ((std::vector<int>{IDOK, IDYES}), answers);
    const auto boxes = WxTestAccess::Boxes();
    ASSERT_EQ(2u, boxes.size());
    // These calls came from a step on the window's own thread; the worker box test expects true in
    // the same field.
    EXPECT_FALSE(boxes[0].fromWorker);
    EXPECT_EQ("Saved", boxes[0].text);
}

TEST_F(WxBackendTest, SaveDialogOffersNameAndFilterAndKeepsTheWorkingDirectory) {
    TempDir card;
    // Declared after the folder, so the old working directory is back before the folder is
    // removed.
    WorkingDirectory cd(card.path);
    RecordingDialog main(res::MainDialog());
    std::optional<std::string> saved;
    // A starting value that no cancelled dialog leaves behind: the test can then tell "cancelled"
    // from "never asked".
    std::optional<std::string> cancelled = "not asked";
    const ui::SaveFileRequest request{"manual_en.pdf", "PDF Document (*.pdf)", "*.pdf"};
    WxTestAccess::When(res::IDD_MAIN)
        .Do([&](CDialog& d) {
            const ui::WindowHandle hwnd = d.GetSafeHwnd();
            // Both dialogs are asked for one after the other on the worker, so the script's two
            // answers meet them in this order. The results are plain variables; they are read
            // after the done message, when the worker has finished with them.
            ui::StartWorker([&, hwnd] {
                saved = ui::SaveFileDialog(request);
                cancelled = ui::SaveFileDialog(request);
                ui::PostMessage(hwnd, kMsgDone, 0, 0);
            });
        })
        .WaitUntil([](CDialog&) { return WxTestAccess::ShownSaveDialog() != nullptr; })
        .Do([](CDialog&) {
            wxFileDialog* dialog = WxTestAccess::ShownSaveDialog();
            EXPECT_EQ("manual_en.pdf", dialog->GetFilename());
            // wx expects the description and the pattern joined by a bar, while the request holds
            // them as two fields.
            EXPECT_EQ("PDF Document (*.pdf)|*.pdf", dialog->GetWildcard());
            EXPECT_TRUE(dialog->HasFlag(wxFD_SAVE));
            EXPECT_TRUE(dialog->HasFlag(wxFD_OVERWRITE_PROMPT));
            // With wxFD_CHANGE_DIR, choosing a file would move the whole process to another folder
            // and change what relative paths mean. The last check of the test looks at the same
            // rule from outside.
            EXPECT_FALSE(dialog->HasFlag(wxFD_CHANGE_DIR));
            EXPECT_EQ(std::optional<bool>(true), WxTestAccess::AsksBeforeOverwrite(dialog));
        })
        .AnswerSaveDialog("my manual.pdf")
        .AnswerSaveDialog(std::nullopt)
        .WaitUntil([&](CDialog&) { return main.Count(kMsgDone) == 1; })
        .Escape();
    main.DoModal();
    ASSERT_TRUE(saved.has_value());
    // The script answered with a bare file name; the caller gets the full path, here in the
    // working directory.
    EXPECT_EQ((card.path / "my manual.pdf").string(), *saved);
    EXPECT_FALSE(cancelled.has_value());
    EXPECT_EQ(card.path, fs::current_path());
}

TEST_F(WxBackendTest, OpenDocumentHandsOneAbsolutePathToTheDesktopOpener) {
    TempDir card;
    WorkingDirectory cd(card.path);
    // A stand-in for the desktop's opener that writes its arguments, one per line.
    fs::create_directories(card.path / "bin");
    const fs::path opener = card.path / "bin" / "xdg-open";
    {
        // The inner block closes the file before it is run: Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream script(opener);
        // The arguments go to a temporary name first and are then renamed, so xdg-open.args never
        // exists half written.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.args\"\n";
    }
    fs::permissions(opener, fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", ((card.path / "bin").string() + ":" + oldPath).c_str(), 1);

    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set up before the opener can start, so its rename cannot be missed. IN_MOVED_TO
    // fits the mv at the end of the script.
    inotify_add_watch(watch, (card.path / "bin").c_str(), IN_MOVED_TO);

    RecordingDialog main(res::MainDialog());
    // -1 means the worker never got an answer, 0 that the call reported failure and 1 that it
    // reported success.
    std::atomic<int> handedOver{-1};
    WxTestAccess::When(res::IDD_MAIN)
        .Do([&](CDialog& d) {
            const ui::WindowHandle hwnd = d.GetSafeHwnd();
            ui::StartWorker([&handedOver, hwnd] {
                // A name that would read as an option, with a space.
                handedOver = ui::OpenDocument("docs/-manual x.pdf") ? 1 : 0;
                ui::PostMessage(hwnd, kMsgDone, 0, 0);
            });
        })
        .WaitUntil([&](CDialog&) { return main.Count(kMsgDone) == 1; })
        .Escape();
    main.DoModal();
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(1, handedOver.load());

    const fs::path args = card.path / "bin" / "xdg-open.args";
    pollfd pfd{watch, POLLIN, 0};
    // The file is looked for before each wait, since the opener may have finished long ago. Each
    // wait lasts at most 20 seconds; a timeout ends the loop and the comparison below then fails
    // on an empty text.
    while (!fs::exists(args) && poll(&pfd, 1, 20000) > 0) {
        char events[4096];
        (void)read(watch, events, sizeof events);
    }
    close(watch);
    std::ifstream in(args);
    std::stringstream text;
    text << in.rdbuf();
    // A single line shows that the space did not split the name into two arguments. The full path
    // begins with a slash, so the opener cannot take "-manual x.pdf" for an option. The docs
    // folder is not created here: the path is made from the name alone.
    EXPECT_EQ((card.path / "docs" / "-manual x.pdf").string() + "\n", text.str());
}

TEST_F(WxBackendTest, RichTextControlShowsAnRtfDocument) {
    class PolicyDialog : public CDialog {
      public:
        PolicyDialog() : CDialog(res::PrivacyPolicyDialog()) {}
        // The text is set while the dialog is being initialized, before it is drawn. Returning
        // true leaves the focus to the dialog, which puts it on the default button, as checked
        // below.
        bool OnInitDialog() override {
            GetDlgItem(res::IDC_POLICY_TEXT)
                ->SetWindowText(R"({\rtf1\ansi\ansicpg1252\uc2{\fonttbl{\f0 Arial;}})"
                                R"({\b Privacy}\par Mail \u12513\'83\'81 news\par})");
            return true;
        }
    };
    PolicyDialog policy;
    WxTestAccess::When(res::IDD_PRIVACY_POLICY)
        .WaitUntil(Drawn)
        .Do([](CDialog& d) {
            WxTestAccess::FlushUpdates();
            auto* text = Widget<wxTextCtrl>(d, res::IDC_POLICY_TEXT);
            EXPECT_EQ(wxString::FromUTF8("Privacy\nMail \u30E1 news\n"), text->GetValue());
            wxTextAttr bold;
            wxTextAttr plain;
            // "Privacy" takes positions 0 to 6 and the line end 7, so position 2 lies in the bold
            // word and position 10 in "Mail". The bold must end with its RTF group.
            ASSERT_TRUE(text->GetStyle(2, bold));
            ASSERT_TRUE(text->GetStyle(10, plain));
            EXPECT_EQ(wxFONTWEIGHT_BOLD, bold.GetFontWeight());
            EXPECT_NE(wxFONTWEIGHT_BOLD, plain.GetFontWeight());
            // The control's text is the document's plain text, as on the headless backend;
            // the default button has the focus.
            EXPECT_EQ("Privacy\r\nMail \u30E1 news\r\n",
                      d.GetDlgItem(res::IDC_POLICY_TEXT)->GetWindowText());
            EXPECT_EQ(IDOK, d.FocusedId());
            Screenshot(d, "dialog_131_rtf.png");
        })
        .Enter();
    // The script's Enter runs the default button, so this dialog ends with IDOK where the other
    // tests end theirs with Escape.
    EXPECT_EQ(IDOK, policy.DoModal());
}

// The real main window in both languages, as a user sees it after start-up.
TEST_F(WxBackendTest, MainWindowShowsItsLabelsInEnglishAndJapanese) {
    struct LanguageCase {
        std::uint16_t language;
        const char* screenshot;
    };
    const LanguageCase cases[] = {
        {texts::kLanguageEnglish, "main_window_en.png"},
        {texts::kLanguageJapanese, "main_window_ja.png"},
    };
    for (const auto& c : cases) {
        // A new, empty folder for each language, so nothing left by the first window can affect
        // the second.
        TempDir card;
        // Set before the dialog is built, so that its texts are taken in the language of the case.
        texts::SetUiLanguage(c.language);
        MainWindowServices services;
        services.cardFolder = card.path.string();
        services.modulePath = [] { return std::string("/card/velqa"); };
        CTarvexDlg main(services);
        WxTestAccess::When(res::IDD_MAIN)
            .WaitUntil(Drawn)
            .Do([&](CDialog& d) {
                WxTestAccess::FlushUpdates();
                // Every label of the label list reached its widget.
                for (const auto* row = texts::kMainWindowLabels; row->textId != 0; ++row) {
                    wxWindow* widget = WxTestAccess::WidgetOf(d, row->controlId);
                    ASSERT_NE(nullptr, widget) << row->controlId;
                    // Both sides keep their ampersands, so a wrong access key fails as well as a
                    // wrong word.
                    EXPECT_EQ(wxString::FromUTF8(texts::GetText(row->textId)), widget->GetLabel())
                        << c.screenshot << " " << row->controlId;
                }
                EXPECT_EQ(wxString::FromUTF8(d.GetWindowText()), Window(d)->GetTitle());
                Screenshot(d, c.screenshot);
            })
            .Escape();
        main.DoModal();
    }
    // The language is shared by the whole program and the loop leaves it at Japanese; later tests
    // in the same run expect English.
    texts::SetUiLanguage(texts::kLanguageEnglish);
}

}  // namespace
