#pragma once
// The built program on a card, as a user lays it there, and the reference service it talks
// to: what the end-to-end tests of the real program start from.
//
//   LayProgram             copies the program onto a card and writes its velqa.ini and
//                          pass.ini (the tests against a scripted service use this alone);
//   ReferenceService       velqa-service as a process of its own, on a fresh data folder;
//   ProgramOnCard          the fixture: a temporary root folder, the service serving it, the
//                          cards the test adds (each a tmpfs of its own where mounting is
//                          allowed), and the program run on a card in the console.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process_util.h"
#include "tests/support/temp_card.h"

namespace testsupport {

// The built velqa and velqa-service of this build.
std::string ProgramPath();
std::string ServicePath();

// What LayProgram puts on a card.
struct ProgramFiles {
    std::string program;         // the executable copied; empty: ProgramPath()
    std::string name = "velqa";  // its name on the card
    // velqa.ini's ServerBaseUrl; nothing: no velqa.ini.
    std::optional<std::string> serverBaseUrl;
    std::string lineEnd = "\n";  // of velqa.ini's line
    std::string passIni;         // pass.ini's content; empty: no pass.ini
};

// Copies the program onto `card` and writes the files `files` names.
void LayProgram(const std::filesystem::path& card, const ProgramFiles& files);

// pass.ini as an older tool wrote it, the password in plain: the program reads it.
std::string PlainCredentials(const std::string& serial, const std::string& password);

// The value that follows `key` in `text` up to the line's end ("" when `key` is absent).
std::string ValueAfter(const std::string& text, const std::string& key);

// The reference service as a process of its own: Start makes its data folder ("velqa-service
// init": the catalogue, one unit, a manual) and serves it on 127.0.0.1 on a free port. Stopped
// when the object goes.
class ReferenceService {
  public:
    // False (and the test failed) when the data folder cannot be made or the service does
    // not start.
    bool Start(const std::filesystem::path& dataFolder);
    // Ends the service; nobody listens on its port then. Idempotent.
    void Stop() { process_.Stop(); }

    std::filesystem::path data;    // the service's data folder
    std::string serial, password;  // the unit that init made
    std::string url;               // "http://127.0.0.1:PORT"

  private:
    Background process_;
};

class ProgramOnCard : public ::testing::Test {
  protected:
    // A fresh root folder below /tmp, and the service serving root/service.
    void SetUp() override;
    // The service stopped, the cards unmounted, the root folder removed.
    void TearDown() override;

    // A card at root/`name`: a tmpfs of `size` (as mount takes it, "128m") where the process
    // may mount, else the plain folder. Kept until the test ends.
    TempCard& AddCard(const std::string& name, const std::string& size = "128m");

    // The program on `card` with velqa.ini naming the service and pass.ini holding the unit's
    // serial number and password; `files` changes what is laid.
    void LayProgram(const std::filesystem::path& card) const;
    void LayProgram(const std::filesystem::path& card, ProgramFiles files) const;

    // The console's environment of a run: VELQA_UI=console, and the user's data (the sealing
    // key) below the root folder, with `more` added.
    std::map<std::string, std::string> ConsoleEnvironment(
        std::map<std::string, std::string> more = {}) const;

    // Runs the program on `card` with `args` in the console, in `card`, and waits for it.
    ProcessResult RunOn(const std::filesystem::path& card, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {}) const;

    std::filesystem::path root, data;
    std::string serial, password, url;
    ReferenceService service;

  private:
    std::vector<std::unique_ptr<TempCard>> cards_;
};

}  // namespace testsupport
