// The window layer core on the headless backend: posting, message boxes from workers, data
// exchange, the driver's actions and the rich text control's stream-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/headless_fixture.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"
#include "ui/window.h"

namespace {

using namespace std::chrono_literals;

// Controls 1003 and 1005 carry kGroup, so each opens a radio group that runs up to the next one:
// 1003 with 1004, and 1005 with 1006. The default button is 1000 and not IDOK, which lets a test
// press Enter without closing the dialog.
const ui::DialogTemplate kTestTemplate{
    9001,
    200,
    100,
    ui::dialog_style::kCaption,
    "MS Shell Dlg",
    8,
    "placeholder",
    {
        {ui::IDOK, ui::ControlKind::PushButton, ui::style::kTabStop, 10, 80, 50, 14, "OK"},
        {1000, ui::ControlKind::PushButton, ui::style::kDefault | ui::style::kTabStop, 70, 80, 50,
         14, "Go"},
        {1001, ui::ControlKind::Edit, ui::style::kBorder | ui::style::kAutoHScroll, 10, 10, 100, 14,
         ""},
        {1002, ui::ControlKind::CheckBox, ui::style::kAuto, 10, 30, 100, 10, "Tick"},
        {1003, ui::ControlKind::RadioButton, ui::style::kAuto | ui::style::kGroup, 10, 40, 50, 10,
         "A"},
        {1004, ui::ControlKind::RadioButton, ui::style::kAuto, 10, 50, 50, 10, "B"},
        {1005, ui::ControlKind::RadioButton, ui::style::kAuto | ui::style::kGroup, 100, 40, 50, 10,
         "X"},
        {1006, ui::ControlKind::RadioButton, ui::style::kAuto, 100, 50, 50, 10, "Y"},
    }};

// Win32 leaves message numbers from WM_USER upwards to the window's own use, so this one does not
// clash with a system message. The first parameter carries the number to record.
constexpr unsigned kMsgRecord = ui::WM_USER + 1;

// Dialog that makes its traffic visible: clicks on 1000 are counted, kMsgRecord parameters are
// collected in arrival order, and four controls are bound to fields. The fields have no lock, so
// workers post to the window handle instead of touching them.
class TestDialog : public ui::CDialog {
  public:
    TestDialog() : CDialog(kTestTemplate) {
        OnCommandId(1000, [this] { ++goClicks; });
        OnMessageId(kMsgRecord, [this](std::uintptr_t w, std::intptr_t) {
            received.push_back(static_cast<int>(w));
            return 0;
        });
    }
    // One function serves both directions: dx decides whether fields go to the controls or back.
    // DDX_Radio is given the first button of a group and exchanges the index of the chosen button
    // within it.
    void DoDataExchange(ui::DataExchange& dx) override {
        ui::DDX_Text(dx, 1001, text);
        ui::DDX_Check(dx, 1002, tick);
        ui::DDX_Radio(dx, 1003, first);
        ui::DDX_Radio(dx, 1005, second);
    }
    std::string text = "start";
    int tick = 1;
    // Index 1 in the group starting at 1003 selects 1004.
    int first = 1;
    // -1 means that no button of the group is chosen, so 1005 and 1006 both start clear.
    int second = -1;
    int goClicks = 0;
    std::vector<int> received;
};

using testsupport::HeadlessTest;

// The number of each message is its position in the posting sequence, so a lost, doubled or
// swapped message shows up as a mismatch at its index.
TEST_F(HeadlessTest, PostsFromAnotherThreadArriveInOrder) {
    TestDialog dialog;
    constexpr int kCount = 2000;
    // The script is laid down before DoModal, which blocks until the last step closes the dialog.
    driver->When(9001)
        .Do([](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            // The worker gets a copy of the handle and no reference to the dialog, so it shares no
            // object with the user-interface thread.
            ui::StartWorker([hwnd] {
                for (int i = 0; i < kCount; ++i) {
                    ui::PostMessage(hwnd, kMsgRecord, static_cast<std::uintptr_t>(i), 0);
                }
            });
        })
        .WaitUntil([&](ui::CDialog&) { return dialog.received.size() == kCount; })
        .Escape();
    EXPECT_EQ(ui::IDCANCEL, dialog.DoModal());
    // Has to stop the test on a mismatch, because the loop below indexes up to kCount - 1.
    ASSERT_EQ(static_cast<std::size_t>(kCount), dialog.received.size());
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(i, dialog.received[static_cast<std::size_t>(i)]) << "message " << i;
    }
}

// A handle must not lead to a later dialog once its window is gone. Both dialogs come from the
// same template and handle the same message, so a misdirected 7 would be recorded by the second
// one.
TEST_F(HeadlessTest, MessageForAClosedWindowIsDropped) {
    ui::WindowHandle old = 0;
    {
        TestDialog first;
        driver->When(9001).Do([&](ui::CDialog& d) { old = d.GetSafeHwnd(); }).Escape();
        first.DoModal();
        ui::PostMessage(old, kMsgRecord, 7, 0);  // queued after the window closed
    }
    TestDialog second;
    driver->When(9001)
        .Do([&](ui::CDialog& d) { ui::PostMessage(d.GetSafeHwnd(), kMsgRecord, 8, 0); })
        .WaitUntil([&](ui::CDialog&) { return !second.received.empty(); })
        .Escape();
    second.DoModal();
    EXPECT_NE(old, second.GetSafeHwnd());
    // Exactly one element: a 7 that got through would stand in the list beside or instead of the
    // 8.
    EXPECT_EQ(std::vector<int>{8}, second.received);
}

TEST_F(HeadlessTest, WorkerMessageBoxBlocksTheWorkerUntilAnswered) {
    TestDialog dialog;
    // These two are written by the worker and read on the user-interface thread, hence atomic. The
    // two plain variables below are written by the box handler, on the same thread that checks
    // them later.
    std::atomic<bool> workerPastBox{false};
    std::atomic<int> answer{0};
    bool blockedWhileShown = false;
    std::vector<int> seenAtBox;
    // The handler's return value becomes the result of the worker's MessageBox call, so IDYES here
    // has to turn up in answer.
    driver->SetBoxHandler([&](const ui::BoxRecord& box) {
        // Runs on the user-interface thread while the worker waits for the answer.
        blockedWhileShown = !workerPastBox.load() && box.fromWorker;
        seenAtBox = dialog.received;
        return ui::IDYES;
    });
    driver->When(9001)
        .Do([&](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            // The worker holds references to locals of the test. Message 2 is its last action,
            // after both atomics are written, and the script waits for it before closing, so the
            // locals outlive their last use.
            ui::StartWorker([&, hwnd] {
                ui::PostMessage(hwnd, kMsgRecord, 1, 0);
                answer = ui::MessageBox("Continue?", ui::MB_YESNO | ui::MB_ICONQUESTION);
                workerPastBox = true;
                ui::PostMessage(hwnd, kMsgRecord, 2, 0);
            });
        })
        .WaitUntil([&](ui::CDialog&) { return dialog.received.size() == 2; })
        .Escape();
    dialog.DoModal();
    EXPECT_TRUE(blockedWhileShown);
    // The box takes its place in the same order as posted messages: 1 has been handled when it
    // opens, and 2 cannot have been posted yet.
    EXPECT_EQ(std::vector<int>{1}, seenAtBox)
        << "the message posted before the box is handled first";
    EXPECT_EQ(ui::IDYES, answer.load());
    const auto boxes = driver->Boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Continue?", boxes[0].text);
    EXPECT_EQ(ui::MB_YESNO | ui::MB_ICONQUESTION, boxes[0].flags);
    EXPECT_EQ(ui::MessageBoxTitle(), boxes[0].title);
    EXPECT_EQ("ui_window_layer_test", boxes[0].title) << "executable base name";
}

TEST_F(HeadlessTest, ScriptedAnswersThenDefaults) {
    // The list holds a single answer, used up by the first box. After that the default depends on
    // the buttons: IDNO for a yes/no box, IDOK for a plain one.
    driver->AnswerBoxes(std::vector<int>{ui::IDYES});
    EXPECT_EQ(ui::IDYES, ui::MessageBox("one", ui::MB_YESNO));
    EXPECT_EQ(ui::IDNO, ui::MessageBox("two", ui::MB_YESNO));
    EXPECT_EQ(ui::IDOK, ui::MessageBox("three"));
    EXPECT_EQ(3u, driver->Boxes().size());
}

// The program's exit status counts these: a box with the warning icon, or with none (which
// shows it); information and questions are not counted.
TEST_F(HeadlessTest, WarningBoxesAreThoseWithTheWarningIconOrNone) {
    struct Case {
        unsigned flags;
        int counted;
    };
    const Case cases[] = {
        {ui::MB_OK, 1},
        {ui::MB_ICONWARNING, 1},
        {ui::MB_OK | ui::MB_ICONWARNING, 1},
        {ui::MB_YESNO, 1},  // a yes/no box without an icon still shows the warning icon
        {ui::MB_ICONINFORMATION, 0},
        {ui::MB_YESNO | ui::MB_ICONQUESTION, 0},
    };
    driver->AnswerBoxes(ui::IDOK);
    for (const Case& c : cases) {
        // The counter runs on across boxes, so only the difference made by this one box is
        // compared. The answer given to the box plays no part.
        const int before = ui::WarningBoxCount();
        ui::MessageBox("box", c.flags);
        EXPECT_EQ(c.counted, ui::WarningBoxCount() - before) << std::hex << c.flags;
    }
}

TEST_F(HeadlessTest, DataExchangeBothWays) {
    TestDialog dialog;
    driver->When(9001)
        .Do([](ui::CDialog& d) {
            // The fields have already been loaded into the controls when the first step runs: tick
            // 1 checks 1002, first 1 checks 1004, and second -1 leaves 1005 and 1006 clear.
            EXPECT_EQ("start", d.GetDlgItem(1001)->GetWindowText());
            EXPECT_EQ(1, d.GetDlgItem(1002)->GetCheck());
            EXPECT_EQ(0, d.GetDlgItem(1003)->GetCheck());
            EXPECT_EQ(1, d.GetDlgItem(1004)->GetCheck());
            EXPECT_EQ(0, d.GetDlgItem(1005)->GetCheck());
            EXPECT_EQ(0, d.GetDlgItem(1006)->GetCheck());
        })
        .Type(1001, "typed")
        .Click(1002)  // untick
        .Click(1003)  // first group: A
        .Click(1006)  // second group: Y, leaves the first group alone
        .Click(ui::IDOK);
    // Closing with OK brings the controls back into the fields, which the checks below rely on.
    EXPECT_EQ(ui::IDOK, dialog.DoModal());
    EXPECT_EQ("typed", dialog.text);
    EXPECT_EQ(0, dialog.tick);
    // 1003 is the first button of its group, giving 0; 1006 is the second of the other group,
    // giving 1.
    EXPECT_EQ(0, dialog.first);
    EXPECT_EQ(1, dialog.second);
}

TEST_F(HeadlessTest, EnterClicksTheDefaultButtonAndDisabledButtonsIgnoreClicks) {
    TestDialog dialog;
    driver->When(9001)
        .Enter()
        .Do([](ui::CDialog& d) { d.GetDlgItem(1000)->EnableWindow(false); })
        .Click(1000)
        .Enter()
        .Escape();
    EXPECT_EQ(ui::IDCANCEL, dialog.DoModal());
    // The first Enter counts once. With 1000 disabled, neither the direct click nor the second
    // Enter adds to it.
    EXPECT_EQ(1, dialog.goClicks);
}

TEST_F(HeadlessTest, TextLimitCutsTypedTextInUtf16Units) {
    TestDialog dialog;
    driver->When(9001)
        .Do([](ui::CDialog& d) { d.GetDlgItem(1001)->SetLimitText(3); })
        .Type(1001, "ab\xF0\x9F\x98\x80z")  // a, b, an emoji of two units, z
        .Click(ui::IDOK);
    dialog.DoModal();
    // The limit is 3 units: a and b use 2, and the emoji would make 4. It is left out whole
    // instead of being split into half a surrogate pair, and the cut ends the text there, so the z
    // is not taken although it would fit.
    EXPECT_EQ("ab", dialog.text);
}

// Hiding a control from a worker has to keep its place between the two posts; otherwise message 2
// could be handled while the box is still visible.
TEST_F(HeadlessTest, ShowDlgItemFromWorkerKeepsOrderWithPosts) {
    TestDialog dialog;
    bool hiddenWhenSecondArrived = false;
    driver->When(9001)
        .Do([&](ui::CDialog& d) {
            const auto hwnd = d.GetSafeHwnd();
            ui::StartWorker([hwnd] {
                ui::PostMessage(hwnd, kMsgRecord, 1, 0);
                ui::ShowDlgItem(hwnd, 1002, false);
                ui::PostMessage(hwnd, kMsgRecord, 2, 0);
            });
        })
        .WaitUntil([&](ui::CDialog& d) {
            if (dialog.received.size() == 2) {
                // Visibility is sampled as soon as the wait sees both messages. A check after the
                // dialog closed would say nothing about the order.
                hiddenWhenSecondArrived = !d.GetDlgItem(1002)->IsWindowVisible();
                return true;
            }
            return false;
        })
        .Escape();
    dialog.DoModal();
    EXPECT_TRUE(hiddenWhenSecondArrived);
}

// No step is scripted, so nothing closes the dialog; the budget alone must make DoModal return,
// with a result that differs from a button's.
TEST_F(HeadlessTest, TimeBudgetEndsAHungDialog) {
    driver->SetTimeBudget(50ms);
    TestDialog dialog;
    EXPECT_EQ(ui::HeadlessBackend::kTimedOut, dialog.DoModal());
    EXPECT_TRUE(driver->TimedOut());
    driver = testsupport::InstallHeadless(20s);  // a clean record for TearDown
}

}  // namespace

namespace {

TEST_F(HeadlessTest, TimeBudgetEndsAStepThatWaitsForever) {
    driver->SetTimeBudget(50ms);
    TestDialog dialog;
    // The condition never holds, so the script is stuck inside a step, unlike the case above where
    // there is no step at all.
    driver->When(9001).WaitUntil([](ui::CDialog&) { return false; });
    EXPECT_EQ(ui::HeadlessBackend::kTimedOut, dialog.DoModal());
    EXPECT_TRUE(driver->TimedOut());
    driver = testsupport::InstallHeadless(20s);  // a clean record for TearDown
}

// A dialog whose edit 1001 is bound to a growing text, with a peer that records what the
// edit was told.
class LogDialog : public ui::CDialog {
  public:
    LogDialog() : CDialog(kTestTemplate) {}
    // Binds a GrowingText instead of a string, so that a load exchange can pass on just the part
    // added since the last one.
    void DoDataExchange(ui::DataExchange& dx) override { ui::DDX_Text(dx, 1001, log); }
    ui::GrowingText log;
};

// Writes each text change down as "set:" with the whole text or "add:" with the new part. The
// closing bar separates notifications, so one addition "add:cd|" differs from "add:c|add:d|".
// Other kinds of change are ignored.
class RecordingPeer : public ui::ControlPeer {
  public:
    void Changed(ui::Control& c, ui::ControlChange what) override {
        if (what == ui::ControlChange::Text) {
            told += "set:" + c.GetWindowText() + "|";
        } else if (what == ui::ControlChange::TextAppended) {
            // AppendedFrom() is the offset at which the latest addition starts, so the rest of the
            // text from there is the new piece.
            told += "add:" + c.GetWindowText().substr(c.AppendedFrom()) + "|";
        }
    }
    std::string told;
};

TEST_F(HeadlessTest, GrowingTextReachesItsEditAsAppendedPieces) {
    struct Step {
        const char* what;
        std::function<void(LogDialog&, ui::Control&)> act;
        const char* told;  // what the edit's peer was told by the load exchange that follows
    };
    // The steps build on each other and cannot be reordered: each expected text contains what the
    // earlier ones left in the log, up to the final Assign.
    const Step steps[] = {
        {"assigned", [](LogDialog& d, ui::Control&) { d.log.Assign("a\r\n"); }, "set:a\r\n|"},
        {"appended", [](LogDialog& d, ui::Control&) { d.log.Append("b\r\n"); }, "add:b\r\n|"},
        {"nothing new", [](LogDialog&, ui::Control&) {}, ""},
        {"two appends",
         [](LogDialog& d, ui::Control&) {
             d.log.Append("c");
             d.log.Append("d");
         },
         "add:cd|"},
        // Whatever changed the edit's text meanwhile is replaced by the whole text.
        {"the user typed",
         [](LogDialog& d, ui::Control& c) {
             // Text stored as the user's is not reported to the peer, so the expected record holds
             // only the full replacement made by the exchange.
             c.StoreUserText("typed");
             d.log.Append("e");
         },
         "set:a\r\nb\r\ncde|"},
        {"the program set the edit",
         [](LogDialog& d, ui::Control& c) {
             // A change by the program is reported at once, which is why "set:other|" comes before
             // the replacement.
             c.SetWindowText("other");
             d.log.Append("f");
         },
         "set:other|set:a\r\nb\r\ncdef|"},
        {"appended after that", [](LogDialog& d, ui::Control&) { d.log.Append("g"); }, "add:g|"},
        {"assigned again", [](LogDialog& d, ui::Control&) { d.log.Assign("new"); }, "set:new|"},
    };
    LogDialog dialog;
    RecordingPeer peer;
    driver->When(9001)
        .Do([&](ui::CDialog& d) {
            ui::Control& edit = *d.GetDlgItem(1001);
            // Attached after the dialog's initial load, whose notifications are therefore not in
            // the record.
            edit.SetPeer(&peer);
            for (const Step& step : steps) {
                // Clearing first confines the record to this step's action and the exchange after
                // it.
                peer.told.clear();
                step.act(dialog, edit);
                d.UpdateData(false);
                EXPECT_EQ(step.told, peer.told) << step.what;
                EXPECT_EQ(dialog.log.Str(), edit.GetWindowText()) << step.what;
            }
            // The peer is declared after the dialog and so destroyed before it; detaching leaves
            // the control without a pointer to a dead object.
            edit.SetPeer(nullptr);
        })
        .Escape();
    dialog.DoModal();
}

TEST_F(HeadlessTest, GrowingTextSaveTakesTheEditOnlyWhenItChanged) {
    LogDialog dialog;
    driver->When(9001)
        .Do([&](ui::CDialog& d) {
            dialog.log.Assign("log\r\n");
            d.UpdateData(false);
            const auto generation = dialog.log.Generation();
            // Saving while edit and log agree must leave the generation alone, since a new one
            // would mark the log as changed.
            d.UpdateData(true);
            EXPECT_EQ(generation, dialog.log.Generation()) << "the edit still shows the text";
            dialog.log.Append("more");  // not exchanged yet: the edit lacks it
            d.UpdateData(true);
            // The edit still held "log\r\n", and a save takes the edit's side, so the "more" that
            // was never loaded is dropped.
            EXPECT_EQ("log\r\n", dialog.log.Str());
            EXPECT_NE(generation, dialog.log.Generation());
            d.GetDlgItem(1001)->StoreUserText("typed");
            d.UpdateData(true);
            EXPECT_EQ("typed", dialog.log.Str());
        })
        .Escape();
    dialog.DoModal();
}

TEST(ControlTest, TextLengthInUtf16UnitsFollowsAppendedPieces) {
    struct Case {
        std::vector<std::string> pieces;
        int units;
    };
    // Units cannot be counted for each piece separately: in the split case the bytes E3 81 and 82
    // form one character across the border, so the total is x, that character and y, which makes
    // 3.
    const Case cases[] = {
        {{"ab", "c"}, 3},
        {{"\xE3\x81\x82", "\r\n"}, 3},  // one BMP character, a line end
        {{"\xF0\x9F\x98\x80"}, 2},      // outside the BMP: two units
        {{"x\xE3\x81", "\x82y"}, 3},    // a character split between pieces
        {{"\xE3\x81", ""}, 2},          // an unfinished character counts its bytes
    };
    const ui::ControlTemplate edit{1, ui::ControlKind::Edit, 0, 0, 0, 10, 10, ""};
    for (const Case& c : cases) {
        ui::Control control(edit);
        std::string whole;
        for (const auto& piece : c.pieces) {
            control.AppendText(piece);
            whole += piece;
        }
        // PrintToString keeps a failure readable when the bytes are not complete UTF-8.
        EXPECT_EQ(c.units, control.GetWindowTextLength()) << testing::PrintToString(whole);
        EXPECT_EQ(whole, control.GetWindowText());
        // The same bytes set in one go must give the same length as the running count over the
        // pieces.
        ui::Control set(edit);
        set.SetWindowText(whole);
        EXPECT_EQ(c.units, set.GetWindowTextLength()) << testing::PrintToString(whole);
    }
}

}  // namespace

// ---- The rich text control ------------------------------------------------------------------

namespace {

// kAutoHScroll matters here: with it the control does not wrap lines by default, and the wrapping
// test removes just that bit.
const ui::ControlTemplate kRichEditTemplate{
    1029,
    ui::ControlKind::RichEdit,
    ui::style::kBorder | ui::style::kMultiline | ui::style::kAutoVScroll | ui::style::kAutoHScroll,
    7,
    7,
    300,
    200,
    ""};

// A document handed over in pieces of at most `chunk` bytes, as a stream-in callback does.
struct ChunkedDocument {
    std::string bytes;
    std::size_t chunk = 0;
    // Offset of the first byte not yet delivered. It never passes bytes.size(), which keeps the
    // unsigned subtraction in DeliverChunk from wrapping round.
    std::size_t next = 0;
    int calls = 0;
    std::int32_t largestBuffer = 0;
    std::uint32_t failAtCall = 0;  // 1-based; 0 never
};

// Stream-in callback: cookie is the ChunkedDocument, a result of 0 means success, and success with
// no bytes delivered marks the end of the document.
std::uint32_t DeliverChunk(void* cookie, std::uint8_t* buffer, std::int32_t size,
                           std::int32_t* delivered) {
    auto* doc = static_cast<ChunkedDocument*>(cookie);
    // Counted before the comparison with failAtCall, which makes the first call number 1.
    ++doc->calls;
    doc->largestBuffer = std::max(doc->largestBuffer, size);
    *delivered = 0;
    if (doc->failAtCall != 0 && static_cast<std::uint32_t>(doc->calls) == doc->failAtCall) {
        // The test expects this code back in stream.error. No bytes are reported with it, as the
        // delivered count was zeroed above.
        return 7;
    }
    // The smallest of piece size, room in the buffer and bytes left; once everything is delivered
    // this is 0, which ends the stream.
    const std::size_t n =
        std::min({doc->chunk, static_cast<std::size_t>(size), doc->bytes.size() - doc->next});
    std::copy_n(doc->bytes.data() + doc->next, n, buffer);
    doc->next += n;
    *delivered = static_cast<std::int32_t>(n);
    return 0;
}

}  // namespace

TEST(RichTextControl, StreamInReadsTheWholeDocumentAsRtf) {
    // Pieces of 5 bytes cut through control words: the first two are "{\rtf" and "1\ans". The
    // reader must therefore join pieces before it interprets them.
    ChunkedDocument doc{R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}{\b Title}\par line \u12354?\par})", 5};
    ui::Control control(kRichEditTemplate);
    ui::EditStream stream{&doc, 0, DeliverChunk};
    const long read = control.StreamIn(ui::SF_RTF, stream);
    EXPECT_EQ("Title\r\nline \u3042\r\n", control.GetWindowText());
    // 5 for "Title", 2 for the line end, 5 for "line " with its space, 1 for the Japanese
    // character and 2 for the last line end.
    EXPECT_EQ(15, read);  // UTF-16 units of the text
    EXPECT_EQ(0u, stream.error);
    EXPECT_EQ(ui::Control::kStreamInBufferBytes, doc.largestBuffer);
    // The bold title is one run; the paragraph mark follows its closing brace, so it belongs to
    // the second, plain run.
    ASSERT_EQ(2u, control.RichText().size());
    EXPECT_TRUE(control.RichText()[0].bold);
    EXPECT_EQ("Title", control.RichText()[0].text);
}

TEST(RichTextControl, StreamInStopsAtAFailureAndKeepsWhatArrived) {
    // With 7 bytes a piece, the first is "{\rtf1 " and the second "one two". The third call fails,
    // leaving a document without its closing brace that must still give its text.
    ChunkedDocument doc{"{\\rtf1 one two three}", 7};
    doc.failAtCall = 3;
    ui::Control control(kRichEditTemplate);
    ui::EditStream stream{&doc, 0, DeliverChunk};
    control.StreamIn(ui::SF_RTF, stream);
    EXPECT_EQ(7u, stream.error);
    EXPECT_EQ("one two", control.GetWindowText());  // the two pieces before the failure
}

TEST(RichTextControl, PlainStreamsAndTextsAreKeptAsTheyAre) {
    ChunkedDocument doc{"plain {\\b not rtf}\r\nline", 4096};
    ui::Control control(kRichEditTemplate);
    ui::EditStream stream{&doc, 0, DeliverChunk};
    control.StreamIn(ui::SF_TEXT, stream);
    // SF_TEXT leaves braces and control words uninterpreted, so the text equals the bytes and
    // there are no runs.
    EXPECT_EQ(doc.bytes, control.GetWindowText());
    EXPECT_TRUE(control.RichText().empty());

    // Setting the window text reads an RTF document too, as the platform's control does; an
    // ordinary edit keeps the text unread.
    control.SetWindowText("{\\rtf1 a\\par b}");
    EXPECT_EQ("a\r\nb", control.GetWindowText());
    // Both letters have the same formatting, so the paragraph break between them does not start a
    // new run.
    EXPECT_EQ(1u, control.RichText().size());
    // Ordinary text must also clear the runs of the previous document, or they would no longer
    // match the text.
    control.SetWindowText("no document");
    EXPECT_EQ("no document", control.GetWindowText());
    EXPECT_TRUE(control.RichText().empty());

    ui::ControlTemplate editTemplate = kRichEditTemplate;
    // Only the kind differs from the rich control's template, so the unread RTF below is due to
    // the kind alone.
    editTemplate.kind = ui::ControlKind::Edit;
    ui::Control edit(editTemplate);
    edit.SetWindowText("{\\rtf1 a\\par b}");
    EXPECT_EQ("{\\rtf1 a\\par b}", edit.GetWindowText());
}

TEST(RichTextControl, WrapsLinesWhenToldOrWithoutHorizontalScrolling) {
    ui::Control scrolling(kRichEditTemplate);
    EXPECT_FALSE(scrolling.WordWrap());
    scrolling.SetWordWrap(true);
    EXPECT_TRUE(scrolling.WordWrap());

    ui::ControlTemplate wrapping = kRichEditTemplate;
    // Without horizontal scrolling a long line has to wrap, so WordWrap() is true here with no
    // call to SetWordWrap.
    wrapping.style &= ~ui::style::kAutoHScroll;
    EXPECT_TRUE(ui::Control(wrapping).WordWrap());
}
