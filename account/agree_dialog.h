#pragma once
// CAgreeDialog: the privacy-policy consent dialog, bound to dialog resource 131. It shows the
// policy that covers the owner's contact details as a rich text document, Japanese when the
// user-interface language is Japanese and English otherwise, with Accept (IDOK, the default
// button) and Deny (IDCANCEL). It only returns the user's choice: it sends and stores nothing,
// so consent is asked afresh every time. User-interface thread only.

#include <cstdint>

#include "ui/dialog.h"

// The index of the next piece of the policy document to hand to the rich text control; set to
// 0 before each stream-in. User-interface thread only.
extern int PolicyPieceIndex;

// The rich text control's stream-in callback. `cookie` is the document's piece array (see
// res/policy_documents.h). Copies whole pieces, from PolicyPieceIndex on, behind one another
// into `buffer` while the next one fits in what is left of its `size` bytes, advancing
// PolicyPieceIndex past each; an empty piece is passed over. Stores the bytes copied in
// `*delivered` and returns 0. Delivers 0 bytes (the document's end) once the array is
// exhausted, and also when the next piece is longer than the whole buffer.
std::uint32_t PolicyStreamIn(void* cookie, std::uint8_t* buffer, std::int32_t size,
                             std::int32_t* delivered);

class CAgreeDialog : public ui::CDialog {
  public:
    CAgreeDialog();

    // Chooses the document by the user-interface language, sets the title (text 71), makes the
    // text wrap at the control's width, streams the document into control 1029 and sets the
    // captions of Accept (text 72) and Deny (text 73). Exchanges no data. Returns true.
    bool OnInitDialog() override;
};
