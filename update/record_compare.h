#pragma once
// Whether the card already holds the file of a list record, or it has to be downloaded.
//
// A record is current only when the card file's size equals the record's size and its MD5
// digest equals the expected one: the record's own `digest`, or, for a record with
// `stampChecked` set, the `digest` of its stored record in "ver.dat" — and then only when the
// stored `stamp` equals the record's. A file whose size differs is never read. Shows and
// posts nothing. Update worker thread.

#include "update/file_record.h"

namespace update {

enum class Comparison { Current, Differs };

// Decides for `record`, whose file lies at its path beneath the card root `cardRootFd`.
// `stored` is the index of "ver.dat" built once per run, or null when there is none. When a
// stamp-checked record is current, its `digest` becomes the card file's digest (which equals
// the stored one). A missing file counts as size 0; a file of 4 GiB or more never matches.
// Its path is taken as decoded text (invalid UTF-8 becomes U+FFFD), as when it was written.
Comparison CompareRecord(int cardRootFd, FileRecord& record, const StoredListIndex* stored);

// The path under which the file of a record lies on the card: its path text with every byte
// sequence that is not valid UTF-8 replaced by U+FFFD.
std::string CardPathOf(const FileRecord& record);

}  // namespace update
