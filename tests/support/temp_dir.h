#pragma once
// TempDir: a fresh folder of its own under the system's temporary folder, removed with
// everything in it when the object goes. Tests use it as the card, the working folder or the
// user's data folder, so that they never touch fixed paths and can run in parallel.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TempDir {
  public:
    // A folder only its owner may enter, as mkdtemp makes them; built the portable way so
    // that the Windows tests have it too.
    TempDir() {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const auto candidate = base / ("velqa-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, ec)) {
                std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
                const std::u8string utf8 = candidate.u8string();
                path_.assign(utf8.begin(), utf8.end());
            }
        }
        if (path_.empty()) {
            ADD_FAILURE() << "no temporary folder could be made below " << base.string();
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string Path(std::string_view relative) const {
        return path_ + "/" + std::string(relative);
    }

    // The UTF-8 path `utf8` as the file system library takes it (on Windows a narrow string
    // would be read in the ANSI code page).
    static std::filesystem::path FsPath(std::string_view utf8) {
        return std::filesystem::path(
            std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
    }

    void Write(std::string_view relative, std::string_view bytes) const {
        const std::filesystem::path p = FsPath(Path(relative));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string Read(std::string_view relative) const {
        std::ifstream in(FsPath(Path(relative)), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool Exists(std::string_view relative) const {
        std::error_code ignored;
        return std::filesystem::exists(
            std::filesystem::symlink_status(FsPath(Path(relative)), ignored));
    }

    // Names in the folder `relative` (hidden ones included), sorted.
    std::vector<std::string> List(std::string_view relative = "") const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(FsPath(Path(relative)), ec)) {
            const std::u8string name = entry.path().filename().u8string();
            names.emplace_back(name.begin(), name.end());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::string path_;
};

}  // namespace testsupport
