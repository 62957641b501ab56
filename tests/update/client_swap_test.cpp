// The start-up swap of a new client: the swap itself, every way it is blocked or undone, and
// the leftover "old_velqa" of an earlier failed swap that no longer blocks it.
#include "update/client_swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// The card's entries: a file by its content, a folder as "name/", a link as "name@" with its
// target.
Tree Read(const testsupport::TempDir& card) {
    Tree tree;
    for (const auto& entry : fs::directory_iterator(card.path())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink()) {
            tree[name + "@"] = fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[name + "/"] = "";
        } else {
            tree[name] = card.Read(name);
        }
    }
    return tree;
}

void Lay(const testsupport::TempDir& card, const Tree& tree) {
    for (const auto& [name, content] : tree) {
        if (name.ends_with("/")) {
            fs::create_directories(card.Path(name));
        } else if (name.ends_with("@")) {
            fs::create_symlink(content, card.Path(name.substr(0, name.size() - 1)));
        } else {
            card.Write(name, content);
        }
    }
}

struct SwapCase {
    const char* what;
    std::string program;  // the name the new client runs as, in the card folder
    Tree before;
    Tree after;
    std::string runsAs = "velqa";  // the program's name after the swap, as it reports it
};

TEST(SwapClientOnStart, SwapsBlocksAndRollsBack) {
    const SwapCase cases[] = {
        {"new client swaps itself in",
         "new_velqa",
         {{"velqa", "old"}, {"new_velqa", "new"}},
         {{"velqa", "new"}}},
        {"already the installed client",
         "velqa",
         {{"velqa", "old"}, {"new_velqa", "new"}},
         {{"velqa", "old"}, {"new_velqa", "new"}}},
        {"a copy under another name takes the name too",
         "velqa-copy",
         {{"velqa", "old"}, {"velqa-copy", "copy"}, {"new_velqa", "new"}},
         {{"velqa", "copy"}, {"new_velqa", "new"}}},
        // A leftover of an earlier failed swap used to block every later swap, so that each
        // start of "velqa" downloaded the client again.
        {"leftover old_velqa is removed and the swap goes on",
         "new_velqa",
         {{"velqa", "old"}, {"new_velqa", "new"}, {"old_velqa", "leftover"}},
         {{"velqa", "new"}}},
        {"a folder named old_velqa still blocks",
         "new_velqa",
         {{"velqa", "old"}, {"new_velqa", "new"}, {"old_velqa/", ""}},
         {{"velqa", "old"}, {"new_velqa", "new"}, {"old_velqa/", ""}},
         "new_velqa"},
        {"a link named old_velqa still blocks",
         "new_velqa",
         {{"velqa", "old"}, {"new_velqa", "new"}, {"old_velqa@", "velqa"}},
         {{"velqa", "old"}, {"new_velqa", "new"}, {"old_velqa@", "velqa"}},
         "new_velqa"},
        {"no installed client: nothing moves, the leftover stays",
         "new_velqa",
         {{"new_velqa", "new"}, {"old_velqa", "leftover"}},
         {{"new_velqa", "new"}, {"old_velqa", "leftover"}},
         "new_velqa"},
        {"the program runs as old_velqa: it is not deleted",
         "old_velqa",
         {{"velqa", "old"}, {"old_velqa", "new"}},
         {{"velqa", "old"}, {"old_velqa", "new"}},
         "old_velqa"},
        {"the program's own file is gone: the first rename is undone",
         "new_velqa",
         {{"velqa", "old"}},
         {{"velqa", "old"}},
         "new_velqa"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir card;
        Lay(card, c.before);
        const std::string now = SwapClientOnStart(card.Path(c.program), card.path(), 0);
        EXPECT_EQ(c.after, Read(card)) << c.what;
        EXPECT_EQ(card.Path(c.runsAs), now) << c.what;
    }
}

TEST(SwapClientOnStart, ShortProgramPathDoesNothing) {
    testsupport::TempDir card;
    Lay(card, {{"velqa", "old"}, {"nv", "new"}});
    SwapClientOnStart("/a/nv", card.path(), 0);  // 5 characters: shorter than 8
    EXPECT_EQ((Tree{{"velqa", "old"}, {"nv", "new"}}), Read(card));
}

}  // namespace
