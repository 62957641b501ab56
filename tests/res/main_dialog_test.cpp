// Opens the main window's template on the headless backend, labels it from the text table in
// each language, and checks every control by id while the dialog runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "res/dialogs.h"
#include "texts/text_ids.h"
#include "texts/texts.h"
#include "ui/dialog.h"
#include "ui/headless/headless_backend.h"
#include "ui/window.h"

namespace {

// The part of the main window's start that this test is about: title, then labels.
class LabelledMainWindow : public ui::CDialog {
  public:
    LabelledMainWindow() : CDialog(res::MainDialog()) {}

    // The base class runs first, and the title and labels are set after it. No language is passed
    // to the text calls, so SetUiLanguage has to be called before the dialog opens.
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        char title[256];
        // The title text is itself the printf format and takes the name and then the version, so a
        // translation must keep both places in that order. A result longer than the buffer would
        // be cut, not overrun it.
        std::snprintf(title, sizeof title, texts::GetText(texts::ids::kTextMainWindowTitle),
                      "VELQA", VELQA_VERSION_TEXT);
        SetWindowText(title);
        texts::ApplyTexts(texts::kMainWindowLabels, *this);
        return true;
    }
};

// Holds copies of the values, because the dialog and its controls are gone by the time the test
// compares them.
struct ControlState {
    ui::ControlKind kind;
    std::string text;
    bool enabled, visible;
    int checked;
};

struct Snapshot {
    std::string title;
    std::map<int, ControlState> controls;  // every template control found by GetDlgItem
};

// The labels name just the controls that carry text. A control left out, such as edit 1003 or
// progress bar 1008, is expected to be empty, not ignored.
struct LanguageCase {
    std::uint16_t language;
    const char* title;
    std::map<int, std::string> labels;
};

// The version comes from the same macro that the window uses, joined into the literal at compile
// time, so a new version number needs no change here.
const LanguageCase kLanguages[] = {
    {texts::kLanguageEnglish,
     "VELQA software update ( v " VELQA_VERSION_TEXT " )",
     {
         {1, "Exit"},
         {1000, "Start update"},
         {1030, "Status"},
         {1031, "Serial number"},
         {1032, "Password"},
         {1006, "Receive update news"},
         {1007, "Change user info"},
         {1010, "Download user manual"},
         {1012, "WiFi settings"},
     }},
    {texts::kLanguageJapanese,
     "VELQA  \uFF71\uFF6F\uFF8C\uFF9F\uFF83\uFF9E\uFF70\uFF84 ( v " VELQA_VERSION_TEXT " )",
     {
         {1, "\u7D42\u4E86"},
         {1000, "\u30A2\u30C3\u30D7\u30C7\u30FC\u30C8\u30C1\u30A7\u30C3\u30AF"},
         {1030, "\u8A3A\u65AD\u30BD\u30D5\u30C8\u30C0\u30A6\u30F3\u30ED\u30FC\u30C9:"},
         {1031, "\u672C\u4F53\u30B7\u30EA\u30A2\u30EBNO"},
         {1032, "\u30D1\u30B9\u30EF\u30FC\u30C9"},
         {1006, "\u30A2\u30C3\u30D7\u30C7\u30FC\u30C8\u6848\u5185"},
         {1007, "\u767B\u9332\u5185\u5BB9\u5909\u66F4"},
         {1010, "\u53D6\u6271\u8AAC\u660E\u66F8"},
         {1012, "WiFi\u306E\u8A2D\u5B9A"},
     }},
};

class MainDialogHeadless : public ::testing::Test {
  protected:
    // Remembers the language before a test changes it. The raw pointer is taken before the move,
    // since the unique_ptr is empty afterwards; SetBackend receives the ownership and backend_
    // merely refers to the object.
    MainDialogHeadless() : saved_(texts::UiLanguage) {
        auto backend = std::make_unique<ui::HeadlessBackend>();
        backend->SetTimeBudget(std::chrono::seconds(30));  // a hang fails instead of blocking
        backend_ = backend.get();
        ui::SetBackend(std::move(backend));
    }
    // The language is global to the process, so it is put back for the tests that run after this
    // one.
    ~MainDialogHeadless() override { texts::SetUiLanguage(saved_); }

    // Runs the dialog until a scripted Escape, recording every control while it is open.
    Snapshot RunOnce(int& result) {
        Snapshot snapshot;
        // The script must be registered before DoModal, which returns only when the dialog has
        // ended. Do comes before Escape so that the controls still exist when they are read. The
        // lambda writes to the local snapshot by reference, which works because it runs inside
        // DoModal.
        backend_->When(res::IDD_MAIN)
            .Do([&snapshot](ui::CDialog& dialog) {
                snapshot.title = dialog.GetWindowText();
                for (const auto& t : dialog.Template().controls) {
                    // A control that was not created leaves no entry, and the size check in the
                    // test then fails.
                    if (const ui::Control* c = dialog.GetDlgItem(t.id)) {
                        snapshot.controls[t.id] = {c->Kind(), c->GetWindowText(),
                                                   c->IsWindowEnabled(), c->IsWindowVisible(),
                                                   c->GetCheck()};
                    }
                }
            })
            .Escape();
        LabelledMainWindow dialog;
        result = dialog.DoModal();
        return snapshot;
    }

    ui::HeadlessBackend* backend_;
    std::uint16_t saved_;
};

TEST_F(MainDialogHeadless, EveryControlFoundWithItsLabelInBothLanguages) {
    for (const auto& lang : kLanguages) {
        const char* name = lang.language == texts::kLanguageJapanese ? "ja" : "en";
        texts::SetUiLanguage(lang.language);
        int result = 0;
        const Snapshot snapshot = RunOnce(result);

        EXPECT_FALSE(backend_->TimedOut()) << name;
        EXPECT_EQ(ui::IDCANCEL, result) << name << ": Escape ends the dialog with Cancel";
        EXPECT_EQ(lang.title, snapshot.title) << name;
        // Fatal, so that missing controls are reported once here. Equal ids would fall together in
        // the map and fail here too.
        ASSERT_EQ(res::MainDialog().controls.size(), snapshot.controls.size()) << name;
        for (const auto& t : res::MainDialog().controls) {
            const auto found = snapshot.controls.find(t.id);
            ASSERT_NE(snapshot.controls.end(), found) << name << " control " << t.id;
            const ControlState& state = found->second;
            EXPECT_EQ(t.kind, state.kind) << name << " control " << t.id;
            const auto label = lang.labels.find(t.id);
            // A control without a listed label must have an empty text, which catches a label
            // applied to the wrong id.
            const std::string expected = label != lang.labels.end() ? label->second : "";
            EXPECT_EQ(expected, state.text) << name << " control " << t.id;
            EXPECT_TRUE(state.enabled) << name << " control " << t.id;
            EXPECT_TRUE(state.visible) << name << " control " << t.id;
            // Read for every kind of control; the check boxes too must start clear, as nothing in
            // LabelledMainWindow sets them.
            EXPECT_EQ(0, state.checked) << name << " control " << t.id;
        }
    }
}

}  // namespace
