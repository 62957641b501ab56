#pragma once
// The names safe writes give the files they make on the card, shared by both systems'
// implementations of platform/safe_write.h (whose IsTempFileName() recognises them).

#include <cstddef>
#include <string_view>

namespace platform::safe_write_names {

// A temporary file: the prefix and 12 of the lower-case characters.
inline constexpr std::string_view kTempPrefix = ".velqa-tmp-";
inline constexpr std::size_t kTempRandomChars = 12;
inline constexpr char kLowerChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr char kUpperChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An empty file that holds the place of a waiting file's name in its folder: a long name (the
// prefix and 2 to 244 lower-case characters), or, where the name takes one directory slot on
// FAT, a short one ("~VQ", 5 characters and ".TMP"; FAT may show it in lower case).
inline constexpr std::string_view kPadPrefix = ".velqa-pad-";
inline constexpr std::size_t kPadMinChars = 2;
inline constexpr std::size_t kPadMaxChars = 244;
inline constexpr std::string_view kShortPadPrefix = "~VQ";
inline constexpr std::size_t kShortPadRandomChars = 5;
inline constexpr std::string_view kShortPadSuffix = ".TMP";

}  // namespace platform::safe_write_names
