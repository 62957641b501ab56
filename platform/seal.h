#pragma once
// Sealing of secrets for the current user, so that a secret can be kept in a file on the
// card without being readable there: AES-256-GCM under a random key that belongs to the user
// and never leaves this computer. The key is created on first use in the user's data folder,
// $XDG_DATA_HOME/velqa (when XDG_DATA_HOME is an absolute path) or else ~/.local/share/velqa,
// as the file "seal.key": the folder is created owner-only (0700), the key file is owner-only
// (0600) and appears whole or not at all. A key file that is not a regular file of the right
// size, not the user's own, or readable or writable by others is refused and left alone; so
// is a key folder that others may write. The location is taken from the environment on every
// call.
//
// A sealed secret is one line of standard Base64 text (no line breaks) of a random 12-byte
// nonce, the ciphertext and the 16-byte tag. It can be unsealed only with the same key, so a
// line written by another user or on another computer does not unseal.
//
// Any thread may call these functions; two first uses at once end with one shared key.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The folder that holds (or will hold) the key, from the environment; empty when neither
// XDG_DATA_HOME nor a home folder is known.
std::string SealKeyFolder();

// Seals `secret`, creating the key first when there is none. Nothing when the key cannot be
// created or read, or the cipher fails.
std::optional<std::string> SealSecret(std::string_view secret);

// The secret sealed in `sealed`. Nothing when there is no usable key (none is created), the
// text is not strict Base64 (no whitespace, padding only at the end), is too short, or fails
// the tag check (another key, damaged or truncated text).
std::optional<std::string> UnsealSecret(std::string_view sealed);

}  // namespace platform
