#pragma once
// The two privacy-policy documents that the consent dialog (resource 131) shows, English and
// Japanese, as the program holds them: each an ordered array of pointers to NUL-terminated
// pieces, closed by a null pointer. A document is its pieces joined in array order with
// nothing between them; no piece holds a line break, every byte is 7-bit ASCII, and a piece
// may be empty. Both are RTF as a word processor saves it (res/policy/*.rtf, one piece per
// line; see res/policy/make_policy.py). Constant data; any thread.

namespace res {

extern const char* const EnglishPolicyPieces[];
extern const char* const JapanesePolicyPieces[];

// The longest piece of either document, in bytes: every piece stays below this, so that it
// fits the buffer of any stream-in.
inline constexpr int kMaxPolicyPieceBytes = 255;

}  // namespace res
