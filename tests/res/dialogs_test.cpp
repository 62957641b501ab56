/*
 * Checks the four dialog templates as plain data: lookup by number, frame, geometry, control order
 * and styles, and the label lists that go with three of them. FindDialog gives a template for an
 * id and FindControl picks a control out of it, after which the values are compared with tables
 * written out here. The last test goes further: it creates the controls of the WiFi dialog and
 * clicks its radio buttons. An intended change to a template has to be repeated in these tables; a
 * new control, for example, changes both the count in DialogFrames and the list in TabOrder.
 */
#include "res/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"
#include "ui/window.h"

namespace {

using ui::ControlKind;
namespace st = ui::style;
namespace dst = ui::dialog_style;

// Linear search that returns the first match, which is the sole one as long as ids are unique
// within a dialog. The pointer refers into the template's own list, so it must not outlive the
// template. An id of -1 is looked up like any other: dialog 129 has a control with that id, so -1
// cannot stand for "none" here; nullptr does.
const ui::ControlTemplate* FindControl(const ui::DialogTemplate& tmpl, int id) {
    for (const auto& c : tmpl.controls) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

TEST(DialogTemplates, FoundByResourceId) {
    // Compares addresses, not contents: FindDialog has to hand out the very object that the
    // accessor returns, and a copy with equal fields would fail.
    EXPECT_EQ(&res::MainDialog(), res::FindDialog(102));
    EXPECT_EQ(&res::UserDetailsDialog(), res::FindDialog(129));
    EXPECT_EQ(&res::WifiSettingsDialog(), res::FindDialog(130));
    EXPECT_EQ(&res::PrivacyPolicyDialog(), res::FindDialog(131));
    // Zero, a negative number and the direct neighbours of valid ids (101, 128, 132) must give
    // nullptr rather than the nearest dialog.
    for (int id : {0, -1, 1, 101, 128, 132}) {
        EXPECT_EQ(nullptr, res::FindDialog(id)) << id;
    }
}

TEST(DialogTemplates, DialogFrames) {
    struct Case {
        int id;
        int width, height;
        unsigned style;
        std::size_t controls;
    };
    const Case cases[] = {
        // The main window has no system menu (no close box) and its own taskbar button.
        {102, 300, 228, dst::kCaption | dst::kModalFrame | dst::kAppWindow, 16},
        {129, 217, 161, dst::kCaption | dst::kSysMenu | dst::kModalFrame, 19},
        {130, 245, 200, dst::kCaption | dst::kSysMenu | dst::kModalFrame, 21},
        {131, 378, 265, dst::kCaption | dst::kSysMenu | dst::kModalFrame, 3},
    };
    for (const auto& c : cases) {
        const ui::DialogTemplate* tmpl = res::FindDialog(c.id);
        // Fatal, because the lines below read through the pointer.
        ASSERT_NE(nullptr, tmpl) << c.id;
        EXPECT_EQ(c.id, tmpl->id);
        EXPECT_EQ(c.width, tmpl->width) << c.id;
        EXPECT_EQ(c.height, tmpl->height) << c.id;
        // The whole style word is compared, so an extra flag fails just as a missing one does.
        EXPECT_EQ(c.style, tmpl->style) << c.id;
        EXPECT_EQ("MS Shell Dlg", tmpl->font) << c.id;
        EXPECT_EQ(8, tmpl->pointSize) << c.id;
        EXPECT_EQ(c.controls, tmpl->controls.size()) << c.id;
    }
}

TEST(DialogTemplates, ControlIdsAreUniqueAndControlsInsideTheDialog) {
    for (int id : {102, 129, 130, 131}) {
        const ui::DialogTemplate& tmpl = *res::FindDialog(id);
        std::set<int> seen;
        int defaults = 0;
        for (const auto& c : tmpl.controls) {
            // insert reports false in second when the id is already in the set, so a repeated id
            // fails at its second occurrence. GetDlgItem and FindControl look controls up by id
            // and could not tell two such controls apart.
            EXPECT_TRUE(seen.insert(c.id).second) << "dialog " << id << " control " << c.id;
            EXPECT_GE(c.x, 0) << "dialog " << id << " control " << c.id;
            EXPECT_GE(c.y, 0) << "dialog " << id << " control " << c.id;
            EXPECT_GT(c.width, 0) << "dialog " << id << " control " << c.id;
            EXPECT_GT(c.height, 0) << "dialog " << id << " control " << c.id;
            // The right and bottom edges may touch the dialog's edge but not pass it. Control 1 of
            // dialog 102 ends at 212 + 81 = 293 of 300 across and at 194 + 28 = 222 of 228 down.
            EXPECT_LE(c.x + c.width, tmpl.width) << "dialog " << id << " control " << c.id;
            EXPECT_LE(c.y + c.height, tmpl.height) << "dialog " << id << " control " << c.id;
            if ((c.style & st::kDefault) != 0) {
                ++defaults;
                EXPECT_EQ(ControlKind::PushButton, c.kind)
                    << "dialog " << id << " control " << c.id;
            }
        }
        // Counted over the whole dialog, so both none and two are errors. The default need not be
        // control 1: in dialog 102 it is 1000, while 1 is an ordinary button.
        EXPECT_EQ(1, defaults) << "dialog " << id << " needs exactly one default push button";
    }
}

// A control inside a group box keeps clear of its frame (the caption line at the top, a
// radio button's circle off the left edge); a control outside it does not touch it.
TEST(DialogTemplates, ControlsKeepClearOfGroupBoxes) {
    for (int id : {102, 129, 130, 131}) {
        const ui::DialogTemplate& tmpl = *res::FindDialog(id);
        for (const auto& g : tmpl.controls) {
            if (g.kind != ControlKind::GroupBox) {
                continue;
            }
            for (const auto& c : tmpl.controls) {
                // Compared by address, so a group box skips just itself. Other group boxes are
                // still tested against it, which rules out nesting: of two overlapping boxes, each
                // would have to start at least 4 units to the right of the other.
                if (&c == &g) {
                    continue;
                }
                // Strict comparisons on both axes: rectangles that share just an edge do not count
                // as overlapping and go to the else branch, where a gap of 0 fails.
                const bool overlaps = c.x < g.x + g.width && g.x < c.x + c.width &&
                                      c.y < g.y + g.height && g.y < c.y + c.height;
                const std::string which = "dialog " + std::to_string(id) + ": control " +
                                          std::to_string(c.id) + " and group " +
                                          std::to_string(g.id);
                if (overlaps) {
                    // Group 1040 of dialog 130 covers x 7 to 120 and y 7 to 44, so its controls
                    // must lie within x 11 to 116 and y 15 to 42. Radio button 1010 spans x 14 to
                    // 116 and y 17 to 27: it uses up the full width, and one unit more would fail.
                    EXPECT_GE(c.x, g.x + 4) << which;
                    EXPECT_LE(c.x + c.width, g.x + g.width - 4) << which;
                    EXPECT_GE(c.y, g.y + 8) << which;
                    EXPECT_LE(c.y + c.height, g.y + g.height - 2) << which;
                } else {
                    // On each axis one of the two differences is the distance between the
                    // rectangles, and both are negative where their spans overlap. Without an
                    // overlap at least one axis has a gap of 0 or more, and the larger gap must
                    // reach 2. Edit 1023 below group 1040 has gapX -113 and gapY 56 - 44 = 12, so
                    // it passes.
                    const int gapX = std::max(g.x - (c.x + c.width), c.x - (g.x + g.width));
                    const int gapY = std::max(g.y - (c.y + c.height), c.y - (g.y + g.height));
                    EXPECT_GE(std::max(gapX, gapY), 2) << which;
                }
            }
        }
    }
}

// The order in which a template lists its controls is compared as a whole, so a moved, added or
// dropped control fails. The order also matters to the radio buttons: those of one group stand
// next to each other in the list.
TEST(DialogTemplates, TabOrder) {
    struct Case {
        int dialog;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {102,
         {1, 1000, 1001, 1030, 1031, 1002, 1032, 1003, 1006, 1007, 1008, 1045, 1009, 1046, 1010,
          1012}},
        {129,
         {1, 2, 1004, 1005, 1013, 1011, 1006, 1007, 1008, 1009, 1010, 1033, 1034, 1039, 1035, -1,
          1036, 1037, 1038}},
        {130, {1,    2,    1040, 1010, 1011, 1041, 1012, 1013, 1014, 1042, 1015,
               1032, 1003, 1043, 1017, 1018, 1019, 1007, 1021, 1044, 1023}},
        {131, {1, 2, 1029}},
    };
    for (const auto& c : cases) {
        std::vector<int> ids;
        for (const auto& control : res::FindDialog(c.dialog)->controls) {
            ids.push_back(control.id);
        }
        EXPECT_EQ(c.ids, ids) << "dialog " << c.dialog;
    }
}

TEST(DialogTemplates, ControlSpotCheck) {
    struct Case {
        int dialog, id;
        ControlKind kind;
        unsigned style;
        int x, y, width, height;
    };
    const Case cases[] = {
        {102, 1, ControlKind::PushButton, st::kTabStop, 212, 194, 81, 28},
        {102, 1000, ControlKind::PushButton, st::kDefault | st::kTabStop, 211, 70, 82, 28},
        {102, 1001, ControlKind::Edit, st::kMultiline | st::kBorder | st::kVScroll | st::kTabStop,
         7, 18, 195, 143},
        {102, 1003, ControlKind::Edit,
         st::kBorder | st::kAutoHScroll | st::kPassword | st::kTabStop, 211, 47, 82, 14},
        {102, 1006, ControlKind::CheckBox, st::kAuto | st::kTabStop, 213, 105, 80, 10},
        {102, 1008, ControlKind::ProgressBar, st::kBorder, 7, 216, 196, 5},
        {102, 1045, ControlKind::ProgressBar, st::kBorder, 7, 186, 196, 5},
        {102, 1009, ControlKind::Static, 0, 7, 204, 64, 8},
        {129, 1, ControlKind::PushButton, st::kDefault | st::kTabStop, 123, 139, 41, 15},
        {129, 1011, ControlKind::Edit, st::kBorder | st::kTabStop | st::kAutoHScroll, 25, 105, 48,
         14},
        {129, -1, ControlKind::Static, 0, 7, 108, 17, 8},
        {129, 1038, ControlKind::Static, 0, 124, 64, 86, 8},
        {130, 1040, ControlKind::GroupBox, 0, 7, 7, 113, 37},
        {130, 1010, ControlKind::RadioButton, st::kAuto | st::kGroup, 14, 17, 102, 10},
        {130, 1011, ControlKind::RadioButton, st::kAuto, 14, 30, 102, 10},
        {130, 1014, ControlKind::RadioButton, st::kAuto, 138, 43, 96, 10},
        {130, 1042, ControlKind::Static, st::kGroup, 7, 75, 56, 8},
        {130, 1003, ControlKind::Edit,
         st::kPassword | st::kBorder | st::kTabStop | st::kAutoHScroll, 64, 90, 174, 14},
        {130, 1019, ControlKind::Edit, st::kBorder | st::kTabStop | st::kAutoHScroll, 60, 141, 101,
         14},
        {130, 1021, ControlKind::CheckBox, st::kAuto | st::kTabStop, 162, 105, 76, 10},
        {130, 1023, ControlKind::Edit,
         st::kReadOnly | st::kBorder | st::kTabStop | st::kAutoHScroll, 7, 56, 113, 14},
        {131, 2, ControlKind::PushButton, st::kTabStop, 321, 244, 50, 14},
        {131, 1029, ControlKind::RichEdit,
         st::kBorder | st::kVScroll | st::kTabStop | st::kMultiline | st::kAutoVScroll |
             st::kAutoHScroll,
         7, 7, 364, 233},
    };
    for (const auto& c : cases) {
        const ui::ControlTemplate* control = FindControl(*res::FindDialog(c.dialog), c.id);
        ASSERT_NE(nullptr, control) << "dialog " << c.dialog << " control " << c.id;
        const std::string where =
            "dialog " + std::to_string(c.dialog) + " control " + std::to_string(c.id);
        EXPECT_EQ(c.kind, control->kind) << where;
        // Exact again: a plain static text must have style 0, and a radio button that gains or
        // loses kGroup fails here.
        EXPECT_EQ(c.style, control->style) << where;
        EXPECT_EQ(c.x, control->x) << where;
        EXPECT_EQ(c.y, control->y) << where;
        EXPECT_EQ(c.width, control->width) << where;
        EXPECT_EQ(c.height, control->height) << where;
    }
}

// Every row of a label list names a control of its dialog and a text of the table.
TEST(DialogTemplates, LabelListsMatchTheirDialogs) {
    struct Case {
        int dialog;
        const texts::ControlTextEntry* list;
    };
    const Case cases[] = {
        {102, texts::kMainWindowLabels},
        {129, texts::kUserDetailsLabels},
        {130, texts::kWifiSettingsLabels},
    };
    for (const auto& c : cases) {
        const ui::DialogTemplate& tmpl = *res::FindDialog(c.dialog);
        // A row with text id 0 ends the list, so a list without that last row would be read past
        // its end.
        for (const texts::ControlTextEntry* row = c.list; row->textId != 0; ++row) {
            EXPECT_NE(nullptr, FindControl(tmpl, row->controlId))
                << "dialog " << c.dialog << " control " << row->controlId;
            EXPECT_STRNE("", texts::GetText(row->textId))
                << "dialog " << c.dialog << " text " << row->textId;
        }
    }
}

// The three radio groups of the WiFi dialog are separate: a click unchecks only the buttons
// of its own group, and each group reads back as its own index.
TEST(DialogTemplates, WifiRadioGroupsAreSeparate) {
    // The controls are created directly, without DoModal, so the test can click and read them with
    // no dialog loop running.
    ui::CDialog dialog(res::WifiSettingsDialog());
    dialog.CreateControls();
    const int radios[] = {1010, 1011, 1012, 1013, 1014, 1017, 1018};
    // Starts with the first button of each group checked; the expected states below build on this.
    for (int id : {1010, 1012, 1017}) {
        dialog.GetDlgItem(id)->SetCheck(1);
    }

    struct Step {
        int click;
        std::vector<int> checked;
    };
    // The steps are cumulative: each list is the state after all clicks so far. Clicking 1011
    // clears 1010 and leaves 1012 and 1017 alone; 1014 then replaces 1012, and so on to 1010, 1013
    // and 1018 at the end.
    const Step steps[] = {
        {1011, {1011, 1012, 1017}}, {1014, {1011, 1014, 1017}}, {1018, {1011, 1014, 1018}},
        {1010, {1010, 1014, 1018}}, {1013, {1010, 1013, 1018}},
    };
    for (const auto& s : steps) {
        ui::HeadlessBackend::ClickControl(dialog, s.click);
        for (int id : radios) {
            const bool expected =
                std::find(s.checked.begin(), s.checked.end(), id) != s.checked.end();
            EXPECT_EQ(expected ? 1 : 0, dialog.GetDlgItem(id)->GetCheck())
                << "after clicking " << s.click << ", radio " << id;
        }
    }

    // With true the exchange runs from the controls to the variables. DDX_Radio is given the first
    // button of a group and yields the position of the checked one: 1010 is 0 in its group, 1013
    // is 1 counted from 1012, and 1018 is 1 counted from 1017. The start value -5 is no valid
    // position, so a variable left unwritten would show.
    ui::DataExchange dx(dialog, true);
    int mode = -5, security = -5, address = -5;
    ui::DDX_Radio(dx, 1010, mode);
    ui::DDX_Radio(dx, 1012, security);
    ui::DDX_Radio(dx, 1017, address);
    EXPECT_EQ(0, mode);
    EXPECT_EQ(1, security);
    EXPECT_EQ(1, address);
}

}  // namespace
