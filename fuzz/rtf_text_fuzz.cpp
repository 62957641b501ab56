// Fuzz target: the RTF reader of the rich text control, which reads documents that a word
// processor saved (the privacy policies) and whatever a program hands the control.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf.h"
#include "ui/rtf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view rtf(reinterpret_cast<const char*>(data), size);
    const auto runs = ui::ReadRtf(rtf);
    // Runs are never empty, never look like their neighbour, carry valid UTF-8 and a font size
    // in the range the reader allows; reading is deterministic.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ui::RtfRun& run = runs[i];
        if (run.text.empty() || platform::SanitizeUtf8(run.text) != run.text ||
            run.halfPoints < 0 || run.halfPoints > 400 || (i > 0 && runs[i - 1].SameLook(run))) {
            __builtin_trap();
        }
    }
    if (ui::RtfPlainText(ui::ReadRtf(rtf)) != ui::RtfPlainText(runs)) {
        __builtin_trap();
    }
    return 0;
}
