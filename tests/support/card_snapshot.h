#pragma once
// CardSnapshot: everything below a card folder at one moment, for comparing a card before and
// after a run (or a kill, or a failed call):
//
//     const auto before = testsupport::TakeSnapshot(card);
//     ... the run ...
//     EXPECT_EQ(Tree(before), Tree(testsupport::TakeSnapshot(card)));
//
// Files are "path" => content and folders "path/" => "", paths relative to the card with "/"
// between names, hidden names included. The safe write's temporary files are kept apart, so
// that a test can tell a leftover from a file of the list; Tree() puts them back.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "card/credentials.h"
#include "platform/safe_write.h"
#include "tests/support/files.h"

namespace testsupport {

struct CardSnapshot {
    std::map<std::string, std::string> entries;
    std::map<std::string, std::string> temporaryFiles;  // regular files named as the safe
                                                        // write names its temporary files
};

struct SnapshotOptions {
    // Paths left out, each with everything below it (the program on the card, a card
    // folder below the folder taken).
    std::set<std::string> skip;
    // A "pass.ini" whose password is sealed differs from run to run; with this set, it reads
    // as what it holds, SealedCredentialsText(serial, password).
    bool readSealedCredentials = false;
};

// What a sealed "pass.ini" reads as in a snapshot taken with readSealedCredentials.
inline std::string SealedCredentialsText(const std::string& serial, const std::string& password) {
    return "<pass.ini holding " + serial + " and " + password + ", sealed>";
}

inline CardSnapshot TakeSnapshot(const std::filesystem::path& card,
                                 const SnapshotOptions& options = {}) {
    namespace fs = std::filesystem;
    CardSnapshot s;
    for (auto it = fs::recursive_directory_iterator(card); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), card).generic_string();
        if (options.skip.count(rel) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            s.entries[rel + "/"] = "";
            continue;
        }
        std::string content = ReadFile(it->path());
        if (it->symlink_status().type() == fs::file_type::regular &&
            platform::IsTempFileName(it->path().filename().string())) {
            s.temporaryFiles[rel] = content;
            continue;
        }
        if (options.readSealedCredentials && rel == card::kCredentialsFileName &&
            content.find(card::kSealedPasswordKey) != std::string::npos) {
            const auto stored = card::ParseCredentials(content);
            content =
                SealedCredentialsText(stored.serial.value_or("?"), stored.password.value_or("?"));
        }
        s.entries[rel] = content;
    }
    return s;
}

// The entries and the temporary files together.
inline std::map<std::string, std::string> Tree(const CardSnapshot& s) {
    auto tree = s.entries;
    tree.insert(s.temporaryFiles.begin(), s.temporaryFiles.end());
    return tree;
}

// Everything below `card`, temporary files included.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& card) {
    return Tree(TakeSnapshot(card));
}

// What `s` holds at `path`: the file's content, "" for a folder ("path/"), nothing when absent.
inline std::optional<std::string> StateOf(const CardSnapshot& s, const std::string& path) {
    const auto it = s.entries.find(path);
    return it == s.entries.end() ? std::optional<std::string>() : it->second;
}

// Every path that one of `snapshots` holds (temporary files aside).
inline std::set<std::string> PathsOf(std::initializer_list<const CardSnapshot*> snapshots) {
    std::set<std::string> paths;
    for (const auto* s : snapshots) {
        for (const auto& [path, content] : s->entries) {
            paths.insert(path);
        }
    }
    return paths;
}

// The paths whose entries differ between `a` and `b`, one a line.
inline std::string Differences(const CardSnapshot& a, const CardSnapshot& b) {
    std::string differ;
    for (const auto& path : PathsOf({&a, &b})) {
        if (StateOf(a, path) != StateOf(b, path)) {
            differ += path + "\n";
        }
    }
    return differ;
}

}  // namespace testsupport
