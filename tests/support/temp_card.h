#pragma once
// TempCard: a card for end-to-end tests. A tmpfs of its own mounted on a fresh folder when the
// process may mount (tests run as root in CI), else the plain folder. Unmounted and removed
// with everything on it when the object goes.
//
// With VELQA_TEST_CARD=vfat (or "vfat:OPTIONS", e.g. "vfat:utf8,flush") the card is a FAT32
// image of the same size instead, mounted through a loop device with those options, as a
// reader's card is. That needs a kernel with vfat and loop devices: scripts/powercut runs the
// end-to-end tests that way inside its user-mode kernel.

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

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
            ::umount2(path_.c_str(), image_.empty() ? MNT_DETACH : 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        if (!image_.empty()) {
            std::filesystem::remove(image_, ignored);
        }
    }
    TempCard(const TempCard&) = delete;
    TempCard& operator=(const TempCard&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool mounted() const { return mounted_; }
    // Write-protects the mounted card, as the lock switch of an SD card does. False when it is
    // not a mount of its own or the remount is refused.
    bool MakeReadOnly() {
        return mounted_ && ::mount("velqa-card", path_.c_str(), image_.empty() ? "tmpfs" : "vfat",
                                   MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    // The file system of the card: "tmpfs", "vfat", or "" for a plain folder.
    std::string FileSystem() const { return !mounted_ ? "" : image_.empty() ? "tmpfs" : "vfat"; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  private:
    void Mount(const std::string& size) {
        const char* kind = std::getenv("VELQA_TEST_CARD");
        if (kind != nullptr && std::string_view(kind).starts_with("vfat")) {
            MountFat(size, std::string_view(kind).starts_with("vfat:") ? kind + 5 : "utf8");
            return;
        }
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("velqa-card", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           options.c_str()) == 0;
    }

    // Runs `argv` (no shell) and tells whether it exited with 0.
    static bool Run(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            return false;
        }
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void MountFat(const std::string& size, const std::string& options) {
        image_ = path_.string() + ".img";
        mounted_ = Run({"truncate", "-s", size, image_}) &&
                   Run({"mkfs.vfat", "-F", "32", "-s", "1", "-n", "VELQA", image_}) &&
                   Run({"mount", "-t", "vfat", "-o", "loop,nosuid,nodev," + options, image_,
                        path_.string()});
    }

    std::filesystem::path path_;
    std::string image_;  // the FAT image behind the card, when it is one
    bool mounted_ = false;
};

}  // namespace testsupport
