#pragma once
// TempCard: a card for end-to-end tests. A tmpfs of its own mounted on a fresh folder when the
// process may mount (tests run as root in CI), else the plain folder. Unmounted and removed
// with everything on it when the object goes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempCard {
  public:
    // A new folder below /tmp, with a tmpfs of `size` (as mount(8) takes it: "128m", "64k").
    explicit TempCard(const std::string& size = "128m") {
        std::string pattern = "/tmp/velqa-card-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp " << pattern;
        }
        path_ = pattern;
        Mount(size);
    }
    // The folder `path`, created for the card.
    TempCard(std::filesystem::path path, const std::string& size) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        Mount(size);
    }
    ~TempCard() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempCard(const TempCard&) = delete;
    TempCard& operator=(const TempCard&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool mounted() const { return mounted_; }
    // Write-protects the mounted card, as the lock switch of an SD card does. False when it is
    // not a mount of its own or the remount is refused.
    bool MakeReadOnly() {
        return mounted_ && ::mount("velqa-card", path_.c_str(), "tmpfs",
                                   MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  private:
    void Mount(const std::string& size) {
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("velqa-card", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           options.c_str()) == 0;
    }

    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace testsupport
