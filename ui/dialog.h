#pragma once
// The dialog base class in the framework's idiom. A dialog is built from its template when
// DoModal runs; OnInitDialog fills it; a message map routes command ids (button clicks) and
// message numbers (posted messages) to handlers; DoDataExchange binds members to controls.
// Every member runs on the user-interface thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/control.h"
#include "ui/dialog_template.h"
#include "ui/window.h"

namespace ui {

class CDialog;

// One data exchange, in one direction (save: controls → members).
class DataExchange {
  public:
    DataExchange(CDialog& dialog, bool save) : dialog_(dialog), save_(save) {}
    bool m_bSaveAndValidate() const { return save_; }
    bool Saving() const { return save_; }
    CDialog& Dialog() { return dialog_; }

  private:
    CDialog& dialog_;
    bool save_;
};

// Text of control `id` ↔ `value`.
void DDX_Text(DataExchange& dx, int id, std::string& value);

// A dialog's text member that grows at its end, such as a status log. Bound to an edit with
// DDX_Text, a load exchange appends to the edit only what was added since the previous
// exchange, so that a report costs what it adds however long the text has grown. After
// Assign, or when anything else changed the edit's text since (the user typed, the program
// set it), the whole text is set as usual.
class GrowingText {
  public:
    const std::string& Str() const { return text_; }
    void Assign(std::string text);
    void Append(std::string_view piece) { text_.append(piece); }
    // Changes with every Assign (also when a save exchange took a changed text from the edit).
    std::uint64_t Generation() const { return generation_; }

  private:
    friend void DDX_Text(DataExchange& dx, int id, GrowingText& value);
    struct Exchanged {
        std::uint64_t revision;  // the edit's TextRevision after the exchange
        std::size_t bytes;       // how much of text_ the edit held then
    };
    std::string text_;
    std::uint64_t generation_ = 0;
    std::optional<Exchanged> exchanged_;
};
void DDX_Text(DataExchange& dx, int id, GrowingText& value);
// Check box `id` ↔ 0 or 1.
void DDX_Check(DataExchange& dx, int id, int& value);
// Radio group that starts with control `firstId` ↔ index of the checked button, -1 for none.
// The group runs from `firstId` up to the next control with the group style.
void DDX_Radio(DataExchange& dx, int firstId, int& value);
// Binds `control` to control `id` (the framework's control member).
void DDX_Control(DataExchange& dx, int id, Control*& control);
// Limits edit `id` to `units` UTF-16 units on load; on save cuts `value` to that length.
void DDV_MaxChars(DataExchange& dx, int id, std::string& value, int units);

class CDialog {
  public:
    explicit CDialog(const DialogTemplate& tmpl);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Builds the dialog from its template, initialises it and runs it until EndDialog.
    // Returns the value given to EndDialog.
    int DoModal();

    virtual bool OnInitDialog();
    virtual void DoDataExchange(DataExchange& dx);
    virtual void OnOK();      // reads the controls, then ends with IDOK
    virtual void OnCancel();  // ends with IDCANCEL

    // Runs DoDataExchange; save = true reads the controls into the members.
    bool UpdateData(bool save = true);
    void EndDialog(int result);
    bool Ended() const { return ended_; }
    int Result() const { return result_; }

    // The control with `id`, or null when the dialog has none (or is not open).
    Control* GetDlgItem(int id);
    const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }
    // The radio buttons of the group that holds radio button `id`, in template order: from the
    // group's first button (the one with the group style, or the first of a run of radio
    // buttons) up to the next control with the group style or of another kind. Empty when
    // `id` is no radio button.
    std::vector<Control*> RadioGroup(int id);

    WindowHandle GetSafeHwnd() const { return handle_; }
    const DialogTemplate& Template() const { return tmpl_; }
    int TemplateId() const { return tmpl_.id; }

    void SetWindowText(const std::string& title);
    const std::string& GetWindowText() const { return title_; }

    // Moves the keyboard focus to control `id`.
    void GotoDlgCtrl(int id);
    int FocusedId() const;
    // Redraws the whole dialog at once (invalidate, erase, update).
    void RedrawWindow();

    // Routes a command (button click) or a message. Unmapped IDOK and IDCANCEL run OnOK and
    // OnCancel. Returns the handler's result (0 when nothing handled it).
    std::intptr_t SendCommand(int id);
    std::intptr_t SendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

    // Backend side.
    void CreateControls();
    void DestroyControls();
    bool RunInitDialog();
    void SetTitleListener(std::function<void(const std::string&)> listener);
    void SetRedrawListener(std::function<void()> listener);
    static CDialog* FromHandle(WindowHandle handle);  // user-interface thread only

  protected:
    // Message map entries, registered by derived constructors.
    void OnCommandId(int id, std::function<void()> handler);
    void OnMessageId(unsigned message,
                     std::function<std::intptr_t(std::uintptr_t, std::intptr_t)> handler);

  private:
    const DialogTemplate& tmpl_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::map<int, std::function<void()>> commands_;
    std::map<unsigned, std::function<std::intptr_t(std::uintptr_t, std::intptr_t)>> messages_;
    std::function<void(const std::string&)> titleListener_;
    std::function<void()> redrawListener_;
    std::string title_;
    WindowHandle handle_ = 0;
    bool ended_ = false;
    int result_ = 0;
};

}  // namespace ui
