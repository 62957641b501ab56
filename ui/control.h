#pragma once
// A control of a dialog, as plain state. The dialog classes read and change controls through
// this class only; a drawing backend attaches a ControlPeer that mirrors every change onto a
// real widget and writes the user's input back. User-interface thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialog_template.h"
#include "ui/rtf_text.h"

namespace ui {

enum class ControlChange {
    Text,          // the whole text was set
    TextAppended,  // text was added at the end, from byte AppendedFrom() on
    Enabled,
    Visible,
    Checked,
    Range,
    Position,
    TextLimit,
    PasswordChar,
    Selection,
    ScrollCaret,
    Focus,
    WordWrap,
};

// Stream-in of a rich text control (the platform's EM_STREAMIN). The callback fills `buffer`
// with at most `size` bytes of the document, stores how many in `*delivered` and returns 0;
// delivering 0 bytes ends the document, and a non-zero result ends it with that error.
using EditStreamCallback = std::uint32_t (*)(void* cookie, std::uint8_t* buffer, std::int32_t size,
                                             std::int32_t* delivered);
struct EditStream {
    void* cookie = nullptr;   // handed to the callback unchanged
    std::uint32_t error = 0;  // the callback's non-zero result, if any
    EditStreamCallback callback = nullptr;
};
// Stream formats.
inline constexpr unsigned SF_TEXT = 0x0001;
inline constexpr unsigned SF_RTF = 0x0002;

class Control;

class ControlPeer {
  public:
    virtual ~ControlPeer() = default;
    virtual void Changed(Control& control, ControlChange what) = 0;
};

class Control {
  public:
    explicit Control(const ControlTemplate& tmpl);

    int Id() const { return tmpl_.id; }
    ControlKind Kind() const { return tmpl_.kind; }
    unsigned Style() const { return tmpl_.style; }
    bool HasStyle(unsigned style) const { return (tmpl_.style & style) == style; }
    const ControlTemplate& Template() const { return tmpl_; }

    const std::string& GetWindowText() const { return text_; }
    // Sets the text. An edit with a text limit keeps the first `limit` UTF-16 units only, as
    // a real edit cuts pasted text.
    void SetWindowText(const std::string& text);
    // Stores text without applying the limit (what a program sets with WM_SETTEXT).
    void SetWindowTextUnlimited(const std::string& text);
    // Adds `piece` at the end of the text, without applying the limit (what a program does by
    // putting the caret at the end and replacing the empty selection). Costs what the piece
    // costs, however long the text is; peers are told TextAppended and show only the piece.
    void AppendText(std::string_view piece);
    // Where the piece of the latest TextAppended begins, in bytes of the text.
    std::size_t AppendedFrom() const { return appendedFrom_; }
    // Length of the text in UTF-16 units (as the original platform counts it).
    int GetWindowTextLength() const { return textUnits_; }
    // Changes with every change of the text, by the program or the user; never repeats within
    // the process, not even across controls. Lets a caller know that the text is still what
    // it left there.
    std::uint64_t TextRevision() const { return textRevision_; }

    bool IsWindowEnabled() const { return enabled_; }
    void EnableWindow(bool enable);
    bool IsWindowVisible() const { return visible_; }
    void ShowWindow(bool show);

    // Check boxes and radio buttons: 0 or 1.
    int GetCheck() const { return checked_; }
    void SetCheck(int checked);

    // Progress bars.
    void SetRange(int lower, int upper);
    int RangeLower() const { return rangeLower_; }
    int RangeUpper() const { return rangeUpper_; }
    void SetPos(int pos);
    int GetPos() const { return pos_; }

    // Edits. A limit of 0 means none. A password character of 0 shows the text plainly.
    void SetLimitText(int units);
    int GetLimitText() const { return limit_; }
    void SetPasswordChar(char32_t ch);
    char32_t GetPasswordChar() const { return passwordChar_; }
    void SetSel(int start, int end);
    int SelStart() const { return selStart_; }
    int SelEnd() const { return selEnd_; }
    void ScrollCaret();
    int ScrollCaretCount() const { return scrollCaretCount_; }

    bool HasFocus() const { return focus_; }

    // Rich text controls. The window text of a rich text control is its plain text, with
    // "\r\n" line ends; setting a text that is an RTF document (see IsRtf) reads it as one.
    //
    // Replaces the document with what `stream`'s callback delivers, read as `format` (SF_RTF or
    // SF_TEXT). The callback is called, within this call, with a buffer of
    // kStreamInBufferBytes until it delivers 0 bytes or fails; a document is read whole only
    // when every piece it delivers fits the buffer. A stream longer than kMaxStreamInBytes is
    // cut there. Returns the number of UTF-16 units of the text read.
    static constexpr std::int32_t kStreamInBufferBytes = 4096;
    static constexpr std::size_t kMaxStreamInBytes = std::size_t{16} * 1024 * 1024;
    long StreamIn(unsigned format, EditStream& stream);
    // The document as runs of equal formatting; empty for a plain text.
    const std::vector<RtfRun>& RichText() const { return rich_; }
    // The latest document of a rich text control as it was given (streamed in, or set as its
    // text), and its format (SF_RTF or SF_TEXT): what a drawing backend streams into its own
    // rich edit.
    const std::string& Document() const { return document_; }
    unsigned DocumentFormat() const { return documentFormat_; }
    // Whether the lines wrap at the control's width (else they scroll horizontally). Rich text
    // controls without horizontal scrolling in their style wrap from the start.
    void SetWordWrap(bool wrap);
    bool WordWrap() const { return wordWrap_; }

    // Backend side: attach a peer, and store what the user did without echoing to the peer.
    void SetPeer(ControlPeer* peer) { peer_ = peer; }
    ControlPeer* Peer() const { return peer_; }
    void StoreUserText(const std::string& text);
    void StoreUserCheck(int checked) { checked_ = checked; }
    void StoreFocus(bool focus) { focus_ = focus; }

  private:
    void Notify(ControlChange what);
    void SetDocument(const std::string& text);
    void TextChanged();

    ControlTemplate tmpl_;
    std::string text_;
    std::size_t appendedFrom_ = 0;
    int textUnits_ = 0;
    std::uint64_t textRevision_ = 0;
    bool enabled_ = true;
    bool visible_ = true;
    int checked_ = 0;
    int rangeLower_ = 0;
    int rangeUpper_ = 100;
    int pos_ = 0;
    int limit_ = 0;
    char32_t passwordChar_ = 0;
    int selStart_ = 0;
    int selEnd_ = 0;
    int scrollCaretCount_ = 0;
    bool focus_ = false;
    std::vector<RtfRun> rich_;
    std::string document_;
    unsigned documentFormat_ = SF_TEXT;
    bool wordWrap_ = false;
    ControlPeer* peer_ = nullptr;
};

}  // namespace ui
