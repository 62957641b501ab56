// The Win32 backend draws every dialog of res/ from its template: each control lies where
// the template puts it, in dialog units of the dialog's own font (MapDialogRect), in template
// order. Runs under wine in a virtual desktop (explorer /desktop=...), so that dialogs close
// at once.
#include <gtest/gtest.h>

#include "res/dialogs.h"
#include "ui/dialog.h"
#include "ui/win32/win32_backend.h"
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

struct Measured {
    std::vector<RECT> expected;  // from the template, through MapDialogRect
    std::vector<RECT> actual;    // the child windows, in client coordinates
    std::vector<std::string> classes;
};

// Opens `tmpl` with the plain dialog class and measures it once it runs.
Measured Measure(const ui::DialogTemplate& tmpl) {
    Measured m;
    ui::CDialog dialog(tmpl);
    ui::CurrentBackend().Post([&] {
        const auto window = static_cast<HWND>(ui::win32::WindowOf(dialog));
        if (window == nullptr) {
            ADD_FAILURE() << "no window for dialog " << tmpl.id;
            dialog.EndDialog(IDCANCEL);
            return;
        }
        HWND child = ::GetWindow(window, GW_CHILD);
        for (const ui::ControlTemplate& c : tmpl.controls) {
            // The dialog manager converts position and size each on its own.
            RECT units{c.x, c.y, c.width, c.height};
            ::MapDialogRect(window, &units);
            m.expected.push_back(
                RECT{units.left, units.top, units.left + units.right, units.top + units.bottom});
            RECT actual{};
            if (child != nullptr) {
                ::GetWindowRect(child, &actual);
                ::MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&actual), 2);
                wchar_t name[64] = {};
                ::GetClassNameW(child, name, 64);
                std::string narrow;
                for (const wchar_t* p = name; *p != 0; ++p) {
                    narrow.push_back(static_cast<char>(std::toupper(*p & 0x7f)));
                }
                m.classes.push_back(narrow);
                child = ::GetWindow(child, GW_HWNDNEXT);
            }
            m.actual.push_back(actual);
        }
        dialog.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(IDCANCEL, dialog.DoModal()) << tmpl.id;
    return m;
}

TEST(Win32Dialogs, EveryControlLiesWhereItsTemplatePutsIt) {
    auto backend = ui::win32::MakeWin32Backend();
    ASSERT_NE(nullptr, backend);
    ui::SetBackend(std::move(backend));
    for (const ui::DialogTemplate* tmpl :
         {&res::MainDialog(), &res::UserDetailsDialog(), &res::WifiSettingsDialog(),
          &res::PrivacyPolicyDialog()}) {
        const Measured m = Measure(*tmpl);
        ASSERT_EQ(tmpl->controls.size(), m.actual.size()) << tmpl->id;
        for (std::size_t i = 0; i < m.actual.size(); ++i) {
            const std::string where = "dialog " + std::to_string(tmpl->id) + " control " +
                                      std::to_string(i) + " (id " +
                                      std::to_string(tmpl->controls[i].id) + ")";
            EXPECT_EQ(m.expected[i].left, m.actual[i].left) << where;
            EXPECT_EQ(m.expected[i].top, m.actual[i].top) << where;
            EXPECT_EQ(m.expected[i].right, m.actual[i].right) << where;
            EXPECT_EQ(m.expected[i].bottom, m.actual[i].bottom) << where;
        }
        const auto rich = std::find(m.classes.begin(), m.classes.end(), "RICHEDIT50W");
        EXPECT_EQ(tmpl->id == res::IDD_PRIVACY_POLICY, rich != m.classes.end()) << tmpl->id;
    }
}

}  // namespace
