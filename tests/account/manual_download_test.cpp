// "Download user manual" from the main window: the worker's two requests, the save dialog,
// the saved and opened document, the kilobyte counters, and every row of the failure table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/manual_download.h"
#include "tests/account/account_fixture.h"
#include "tests/support/files.h"
#include "tests/support/temp_card.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Reply;
using testsupport::WarningBox;
using testsupport::WriteFile;

constexpr const char* kSerial = "VQ000001";
constexpr const char* kPassword = "p&w";

// A document of `bytes` bytes that starts like a PDF.
std::string Document(std::size_t bytes) {
    std::string pdf = "%PDF-1.4\n";
    for (std::size_t i = 0; pdf.size() < bytes; ++i) {
        pdf += static_cast<char>('a' + i % 26);
    }
    pdf.resize(bytes);
    return pdf;
}

class ManualDownloadTest : public testsupport::AccountCommandTest {
  protected:
    void SetUp() override {
        AccountCommandTest::SetUp();
        pdf = Document(std::size_t{300} * 1024);
        server.On("/script/manual.php",
                  Reply::Text("PDF AT: " + server.Url("/docs/manual_en.pdf")));
        server.On("/docs/manual_en.pdf", Reply::Text(pdf));
    }

    struct Run {
        std::string status;              // box 1001 once the worker has finished
        std::string counter;             // caption 1009 then
        std::set<std::string> counters;  // every counter text seen while it ran
        bool enabledAgain = false;
    };

    // Types the credentials, clicks "Download user manual", waits for the worker to finish,
    // reads the window and closes it.
    Run Press(const std::string& password = kPassword) {
        CTarvexDlg main(Services());
        Run run;
        driver->When(res::IDD_MAIN)
            .Type(res::IDC_SERIAL, kSerial)
            .Type(res::IDC_PASSWORD, password)
            .Click(res::IDC_DOWNLOAD_MANUAL)
            .Do([&](ui::CDialog& d) {
                // The same controls as an update run are disabled; WiFi settings stays.
                for (int id :
                     {res::IDC_START_UPDATE, res::IDC_SERIAL, res::IDC_PASSWORD, res::IDC_NOTIFY,
                      res::IDC_CHANGE_USER_INFO, ui::IDOK, res::IDC_DOWNLOAD_MANUAL}) {
                    EXPECT_FALSE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
                }
                EXPECT_TRUE(d.GetDlgItem(res::IDC_WIFI_SETTINGS)->IsWindowEnabled());
            })
            .WaitUntil([&](ui::CDialog&) {
                run.counters.insert(main.m_strFileCounter);
                return main.FinishedWorkers() == 1;
            })
            .Do([&](ui::CDialog& d) {
                run.status = d.GetDlgItem(res::IDC_STATUS)->GetWindowText();
                run.counter = d.GetDlgItem(res::IDC_FILE_COUNTER)->GetWindowText();
                run.enabledAgain = d.GetDlgItem(res::IDC_DOWNLOAD_MANUAL)->IsWindowEnabled() &&
                                   d.GetDlgItem(ui::IDOK)->IsWindowEnabled();
            })
            .Escape();
        main.DoModal();
        return run;
    }

    std::string pdf;
};

TEST_F(ManualDownloadTest, SavesTheDocumentWhereTheUserChoseAndOpensIt) {
    const fs::path cwd = fs::current_path();
    // An existing file is replaced.
    const fs::path chosen = folder / "My Manual.PDF";
    WriteFile(chosen, "old content");
    driver->AnswerSaveDialog(chosen.string());
    const Run run = Press();

    EXPECT_TRUE(BoxLines().empty());
    EXPECT_EQ(pdf, ReadFile(chosen));
    EXPECT_EQ(std::vector<std::string>{chosen.string()}, driver->OpenedDocuments());
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("POST /script/manual.php", requests[0].method + " " + requests[0].path);
    EXPECT_EQ("serial=VQ000001&pwd=p&w", requests[0].body);
    // The document comes by GET from the URL exactly as the answer names it.
    EXPECT_EQ("GET /docs/manual_en.pdf", requests[1].method + " " + requests[1].path);
    EXPECT_EQ("", requests[1].body);

    const auto saves = driver->SaveRequests();
    ASSERT_EQ(1u, saves.size());
    EXPECT_EQ("manual_en.pdf", saves[0].defaultName);
    EXPECT_EQ("PDF Document (*.pdf)", saves[0].filterDescription);
    EXPECT_EQ("*.pdf", saves[0].filterPattern);

    EXPECT_EQ("Downloading user manual...", run.status);
    EXPECT_EQ("0/0 Files", run.counter);  // the counters go back to 0 after the save dialog
    EXPECT_TRUE(run.counters.count("300/300 Files")) << "kilobytes while the document arrived";
    EXPECT_TRUE(run.enabledAgain);
    EXPECT_EQ(cwd, fs::current_path());
    // Nothing is left beside the chosen file.
    EXPECT_EQ(std::set<std::string>{"My Manual.PDF"}, testsupport::FilesBelow(folder));
}

// What the command sends, byte for byte: the address request, then the document's GET on a
// client of its own (no cookie of the first), from the URL exactly as the answer names it.
TEST_F(ManualDownloadTest, TheRequestsOfTheDownloadAreWhatTheyHaveAlwaysBeen) {
    server.On("/script/manual.php", Reply::Text("PDF AT: " + server.Url("/docs/manual_en.pdf"))
                                        .WithCookie("VELQASESSID=abc; Path=/"));
    driver->AnswerSaveDialog((folder / "manual.pdf").string());
    Press();
    ASSERT_TRUE(BoxLines().empty()) << BoxLines().at(0);
    EXPECT_EQ(
        "POST /script/manual.php HTTP/1.1\n"
        "Host: 127.0.0.1:PORT\n"
        "User-Agent: velqa-updater/1.0\n"
        "Accept: */*\n"
        "Content-Length: 23\n"
        "Content-Type: application/x-www-form-urlencoded\n"
        "\n"
        "serial=VQ000001&pwd=p&w\n"
        "[connection 1]\n"
        "GET /docs/manual_en.pdf HTTP/1.1\n"
        "Host: 127.0.0.1:PORT\n"
        "User-Agent: velqa-updater/1.0\n"
        "Accept: */*\n"
        "\n"
        "\n"
        "[connection 2]\n",
        server.WireText());
}

// A name the user types without ".pdf" is saved under exactly that name, but only a PDF is
// handed to the desktop: by any other name it would run or open as something else.
TEST_F(ManualDownloadTest, ANameWithoutPdfIsSavedButNotOpened) {
    for (const char* name : {"my manual", "manual.exe", "manual.pdf.desktop", "manual.pdf."}) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        driver->AnswerSaveDialog((folder / name).string());
        Press();
        EXPECT_TRUE(BoxLines().empty()) << name;
        EXPECT_EQ(pdf, ReadFile(folder / name)) << name;
        EXPECT_TRUE(driver->OpenedDocuments().empty()) << name;
    }
}

TEST_F(ManualDownloadTest, CancellingTheSaveDialogWritesNothingAndShowsNothing) {
    driver->AnswerSaveDialog(std::nullopt);
    const Run run = Press();
    EXPECT_TRUE(BoxLines().empty());
    EXPECT_TRUE(driver->OpenedDocuments().empty());
    EXPECT_TRUE(testsupport::FilesBelow(folder).empty());
    EXPECT_EQ("0/0 Files", run.counter);
    EXPECT_TRUE(run.enabledAgain);
}

// Neither request looks at the status or follows a redirect: a PDF is the document whatever
// the status; anything else is no manual, and nothing is saved.
TEST_F(ManualDownloadTest, OnlyAPdfIsTheDocumentWhateverTheStatus) {
    const struct {
        const char* what;
        Reply reply;
        bool saved;
    } cases[] = {
        {"a PDF with an error status", Reply::Text("%PDF-1.7 kept", 404), true},
        {"a redirect's page",
         Reply::Text("<html>moved</html>", 302).WithHeader("Location", server.Url("/x.pdf")),
         false},
        {"a program", Reply::Text(std::string("MZ\x90\0\3\0\0\0\4\0 a program", 20)), false},
        {"almost the magic", Reply::Text("%PDF 1.4"), false},
        {"shorter than the magic", Reply::Text("%PD"), false},
        {"empty", Reply::Text(""), false},
    };
    for (const auto& c : cases) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        server.Enqueue("/docs/manual_en.pdf", c.reply);
        driver->AnswerSaveDialog((folder / "m.pdf").string());
        Press();
        if (c.saved) {
            EXPECT_TRUE(BoxLines().empty()) << c.what;
            EXPECT_EQ("%PDF-1.7 kept", ReadFile(folder / "m.pdf")) << c.what;
        } else {
            EXPECT_EQ(std::vector<std::string>{WarningBox("Error downloading data")}, BoxLines())
                << c.what;
            EXPECT_TRUE(driver->SaveRequests().empty()) << c.what << ": no save dialog";
            EXPECT_FALSE(fs::exists(folder / "m.pdf")) << c.what;
            EXPECT_TRUE(driver->OpenedDocuments().empty()) << c.what;
        }
        fs::remove(folder / "m.pdf");
    }
}

// The proposed name carries no folder or drive and ends in ".pdf": a URL cannot choose where
// the dialog opens, nor what the saved file is taken for.
TEST_F(ManualDownloadTest, TheProposedNameIsAPdfWithoutFolders) {
    const struct {
        std::string path;
        const char* proposed;
    } cases[] = {
        {"/docs/manual.exe", "manual.exe.pdf"},
        {"/docs/C:\\users\\Public\\Desktop\\manual.exe", "manual.exe.pdf"},
        {"/docs/..\\..\\velqa-publisher.pem", "velqa-publisher.pem.pdf"},
        {"/secret?/logs\\leak.txt", "secret.pdf"},
    };
    for (const auto& c : cases) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        server.Enqueue("/script/manual.php", Reply::Text("PDF AT: " + server.Url(c.path)));
        server.OnOther([this](const testsupport::RecordedRequest&) { return Reply::Text(pdf); });
        driver->AnswerSaveDialog(std::nullopt);
        Press();
        const auto saves = driver->SaveRequests();
        ASSERT_EQ(1u, saves.size()) << c.path;
        EXPECT_EQ(c.proposed, saves[0].defaultName) << c.path;
    }
}

// The save never replaces one of the tool's own files, in the card (the working directory)
// or wherever the program is, whatever the spelling; the publisher certificate is not created
// where the card has none.
TEST_F(ManualDownloadTest, TheSaveNeverReplacesAnOwnFile) {
    const fs::path cwd = fs::current_path();
    const fs::path card = folder / "card";
    for (const char* name : {"pass.ini", "velqa.ini", "ver.dat"}) {
        WriteFile(card / name, std::string("own ") + name);
    }
    Settings settings = CurrentSettings();
    settings.trustedPublisher = "velqa-publisher.pem";
    SetCurrentSettings(settings);
    fs::current_path(card);
    for (const char* name :
         {"pass.ini", "PASS.INI.", "velqa.ini", "ver.dat", "velqa-publisher.pem",
          "VELQA-PUBLISHER.PEM.", "velqa", "new_velqa", "WINHTTP.dll", "velqa.com", "CON"}) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        driver->AnswerSaveDialog((card / name).string());
        const Run run = Press();
        EXPECT_EQ(std::vector<std::string>{WarningBox("File cannot be saved")}, BoxLines()) << name;
        EXPECT_TRUE(driver->OpenedDocuments().empty()) << name;
        EXPECT_EQ("0/0 Files", run.counter) << name;
    }
    fs::current_path(cwd);
    EXPECT_EQ((std::set<std::string>{"pass.ini", "velqa.ini", "ver.dat"}),
              testsupport::FilesBelow(card));
    for (const char* name : {"pass.ini", "velqa.ini", "ver.dat"}) {
        EXPECT_EQ(std::string("own ") + name, ReadFile(card / name)) << name;
    }
}

TEST_F(ManualDownloadTest, EachFailureShowsItsText) {
    struct Case {
        const char* what;
        std::string password = kPassword;
        std::optional<Reply> answer;    // of manual.php, when not the default
        std::optional<Reply> document;  // of the document URL, when not the default
        std::string box;
        std::size_t requests;
        bool countersReset = false;  // the worker went on to the end
    };
    const std::string invalid = WarningBox("Invalid Response from server");
    const std::string tooLong = "PDF AT: " + server.Url("/docs/") + std::string(480, 'x') + ".pdf";
    const Case cases[] = {
        {"empty password", "", {}, {}, WarningBox("Need User ID and Password"), 0},
        {"no connection",
         kPassword,
         Reply::Text("PDF AT: http://h/x.pdf").ResettingAfter(2),
         {},
         WarningBox("Cannot connect to server"),
         1},
        {"one byte", kPassword, Reply::Text("P"), {}, invalid, 1},
        {"empty answer", kPassword, Reply::Text(""), {}, invalid, 1},
        {"https is not the expected prefix",
         kPassword,
         Reply::Text("PDF AT: https://h/docs/manual_en.pdf"),
         {},
         invalid,
         1},
        {"credentials refused", kPassword, Reply::Text("I refused", 403), {}, invalid, 1},
        {"document cut off",
         kPassword,
         {},
         Reply::Text(Document(100000)).ResettingAfter(5000),
         WarningBox("Error downloading data"),
         2},
        // never sent cut short
        {"URL that does not fit",
         kPassword,
         Reply::Text(tooLong),
         {},
         WarningBox("Error downloading data"),
         1},
    };
    for (const auto& c : cases) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        driver->AnswerSaveDialog((folder / "never.pdf").string());
        const std::size_t before = server.RequestCount();
        if (c.answer) {
            server.Enqueue("/script/manual.php", *c.answer);
        }
        if (c.document) {
            server.Enqueue("/docs/manual_en.pdf", *c.document);
        }
        const Run run = Press(c.password);
        EXPECT_EQ(std::vector<std::string>{c.box}, BoxLines()) << c.what;
        EXPECT_EQ(before + c.requests, server.RequestCount()) << c.what;
        EXPECT_TRUE(driver->SaveRequests().empty()) << c.what;
        EXPECT_FALSE(fs::exists(folder / "never.pdf")) << c.what;
        EXPECT_TRUE(run.enabledAgain) << c.what;
    }
}

TEST_F(ManualDownloadTest, NoRoomForTheArrivingDocumentIsAMemoryError) {
    const char* old = ::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", (folder / "missing").c_str(), 1);
    driver->AnswerSaveDialog((folder / "m.pdf").string());
    Press();
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(std::vector<std::string>{WarningBox("Memory Error")}, BoxLines());
    EXPECT_TRUE(driver->SaveRequests().empty());
}

TEST_F(ManualDownloadTest, APathThatCannotBeWrittenShowsTextSixtySeven) {
    testsupport::TempCard readOnly("1m");
    WriteFile(readOnly / "manual.pdf", "kept");
    if (readOnly.mounted()) {
        ASSERT_EQ(
            0, ::mount(nullptr, readOnly.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
    } else {
        ::chmod((readOnly / "manual.pdf").c_str(), 0444);
    }
    // A card too small for the 300 KB document, holding an earlier copy.
    testsupport::TempCard full("64k");
    WriteFile(full / "manual.pdf", "kept");
    fs::create_directories(folder / "a folder");
    std::vector<std::string> targets = {
        (readOnly / "manual.pdf").string(),            // a read-only target
        (folder / "missing" / "manual.pdf").string(),  // a folder that does not exist
        (folder / "a folder").string(),                // a folder, not a file
    };
    if (full.mounted()) {
        targets.push_back((full / "manual.pdf").string());  // the writing fails half-way
    }
    for (const auto& target : targets) {
        driver = testsupport::InstallHeadless(std::chrono::seconds(20));
        driver->AnswerSaveDialog(target);
        const Run run = Press();
        EXPECT_EQ(std::vector<std::string>{WarningBox("File cannot be saved")}, BoxLines())
            << target;
        EXPECT_TRUE(driver->OpenedDocuments().empty()) << target;
        // The worker goes on to the end: counters back at 0, commands enabled.
        EXPECT_EQ("0/0 Files", run.counter) << target;
        EXPECT_TRUE(run.enabledAgain) << target;
    }
    EXPECT_EQ("kept", ReadFile(readOnly / "manual.pdf"));
    EXPECT_TRUE(fs::is_directory(folder / "a folder"));
    // Nothing half-written is left under the chosen name or beside it.
    EXPECT_EQ("kept", ReadFile(full / "manual.pdf"));
    EXPECT_EQ(std::set<std::string>{"manual.pdf"}, testsupport::FilesBelow(full.path()));
    if (readOnly.mounted()) {
        ::mount(nullptr, readOnly.path().c_str(), nullptr, MS_REMOUNT, nullptr);
    }
}

TEST(DefaultManualName, IsTheLastPartOfTheUrlsPathAsAPdf) {
    const std::string longName = std::string(120, 'n') + ".pdf";
    const std::pair<std::string, std::string> cases[] = {
        {"PDF AT: http://h/docs/manual_en.pdf", "manual_en.pdf"},
        {"PDF AT: http://h/docs/MANUAL.PDF", "MANUAL.PDF"},
        {"PDF AT: http://h/manual.pdf?v=2", "manual.pdf"},  // the query is no part of the path
        {"PDF AT: http://h/manual.pdf#page=3", "manual.pdf"},
        {"PDF AT: http://h/a/bc", "bc.pdf"},
        {"PDF AT: http://h/docs/manual", "manual.pdf"},
        {"PDF AT: http://h/docs/manual.exe", "manual.exe.pdf"},
        {"PDF AT: http://h/docs/manual.pdf. . ", "manual.pdf"},  // Windows drops those
        // No folder and no drive, whichever separator the name uses.
        {"PDF AT: http://h/docs/C:\\users\\Public\\Desktop\\manual.exe", "manual.exe.pdf"},
        {"PDF AT: http://h/docs/D:manual.pdf", "manual.pdf"},
        {"PDF AT: http://h/secret?/logs\\leak.txt", "secret.pdf"},
        {"PDF AT: http://h/docs/..\\velqa-publisher.pem", "velqa-publisher.pem.pdf"},
        // Nothing to name it after: no proposal.
        {"PDF AT: http://h/a/b/", ""},
        {"PDF AT: http://h", ""},
        {"PDF AT: http://", ""},
        {"PDF AT: http://h/...", ""},
        {std::string("PDF AT: http://h/a.pdf\0/x", 25), "a.pdf"},  // the answer ends at a NUL
        {"PDF AT: http://h/%E5%8F%96.pdf", "%E5%8F%96.pdf"},
        {"PDF AT: http://h/\xE5\x8F\x96\xE8\xAA\xAC.pdf", "\xE5\x8F\x96\xE8\xAA\xAC.pdf"},
        {"PDF AT: http://h/bad\xFF.pdf", "bad\xEF\xBF\xBD.pdf"},
        // longer than 99 UTF-16 units: cut, keeping ".pdf"
        {"PDF AT: http://h/" + longName, std::string(95, 'n') + ".pdf"},
        {"PDF AT: http://h/" + std::string(150, 'x'), std::string(95, 'x') + ".pdf"},
    };
    for (const auto& [answer, name] : cases) {
        EXPECT_EQ(name, account::DefaultManualName(answer)) << answer;
    }
}

}  // namespace
