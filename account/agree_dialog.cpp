#include "account/agree_dialog.h"

#include <algorithm>
#include <cstring>

#include "res/dialogs.h"
#include "res/policy_documents.h"
#include "texts/text_ids.h"
#include "texts/texts.h"

int PolicyPieceIndex = 0;

std::uint32_t PolicyStreamIn(void* cookie, std::uint8_t* buffer, std::int32_t size,
                             std::int32_t* delivered) {
    const auto* const* pieces = static_cast<const char* const*>(cookie);
    // A negative size becomes 0 here, since casting it directly would give a huge count.
    std::size_t free = size > 0 ? static_cast<std::size_t>(size) : 0;
    std::size_t copied = 0;
    while (pieces != nullptr && pieces[PolicyPieceIndex] != nullptr) {
        const char* piece = pieces[PolicyPieceIndex];
        const std::size_t n = std::strlen(piece);
        // The index has not moved yet, so this piece opens the next call: with 10 bytes and pieces
        // of 4, 5 and 3, this call delivers 9.
        if (n > free) {
            break;
        }
        std::copy_n(piece, n, buffer + copied);
        free -= n;
        copied += n;
        ++PolicyPieceIndex;
    }
    *delivered = static_cast<std::int32_t>(copied);
    return 0;
}

CAgreeDialog::CAgreeDialog() : CDialog(res::PrivacyPolicyDialog()) {}

bool CAgreeDialog::OnInitDialog() {
    PolicyPieceIndex = 0;
    // The language that chose the text table, so that the document and the captions agree.
    const char* const* pieces = texts::UiLanguage == texts::kLanguageJapanese
                                    ? res::JapanesePolicyPieces
                                    : res::EnglishPolicyPieces;
    SetWindowText(texts::GetText(texts::ids::kTextPrivacyPolicyTitle));
    if (ui::Control* text = GetDlgItem(res::IDC_POLICY_TEXT)) {
        text->SetWordWrap(true);
        ui::EditStream stream;
        stream.cookie = const_cast<const char**>(pieces);
        stream.callback = PolicyStreamIn;
        text->StreamIn(ui::SF_RTF, stream);
    }
    if (ui::Control* accept = GetDlgItem(ui::IDOK)) {
        accept->SetWindowText(texts::GetText(texts::ids::kTextPrivacyPolicyAccept));
    }
    if (ui::Control* deny = GetDlgItem(ui::IDCANCEL)) {
        deny->SetWindowText(texts::GetText(texts::ids::kTextPrivacyPolicyDeny));
    }
    return true;
}
