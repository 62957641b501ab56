// What a run sends, byte for byte: every request of a run that logs in, uploads the card's
// logs, finds one file current, one current through the stored list, downloads one and closes,
// written out with its request line, headers and body, in the order the service receives them.
// The expected text is what the run has always sent; a change here is a change to what the
// maker's service receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_card.h"
#include "tests/update/list_builder.h"
#include "tests/update/run_harness.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Reply;
using update_test::ListAnswer;
using update_test::Record;

const char kExpected[] =
    "POST /script/update.php HTTP/1.1\n"
    "Host: 127.0.0.1:PORT\n"
    "User-Agent: velqa-updater/1.0\n"
    "Accept: */*\n"
    "Content-Length: 76\n"
    "Content-Type: application/x-www-form-urlencoded\n"
    "\n"
    "serial=VQ000001&pwd=p&w=rd&notify=1&batch=1&clientversion=" VELQA_CLIENT_VERSION
    "&platform=linux\n"
    "[connection 1]\n"
    "POST /script/logupload.php HTTP/1.1\n"
    "Host: 127.0.0.1:PORT\n"
    "User-Agent: velqa-updater/1.0\n"
    "Accept: */*\n"
    "Cookie: VELQASESSID=0123abcd\n"
    "Content-Length: 308\n"
    "Content-Type: multipart/form-data; boundary=BOUNDARY\n"
    "\n"
    "--BOUNDARY\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"day1.log\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "log one\r\n"
    "--BOUNDARY\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "\r\n"
    "day1.log\r\n"
    "--BOUNDARY--\r\n"
    "\n"
    "[connection 1]\n"
    "POST /script/get.php HTTP/1.1\n"
    "Host: 127.0.0.1:PORT\n"
    "User-Agent: velqa-updater/1.0\n"
    "Accept: */*\n"
    "Cookie: VELQASESSID=0123abcd\n"
    "Content-Length: 3\n"
    "Content-Type: application/x-www-form-urlencoded\n"
    "\n"
    "f=1\n"
    "[connection 1]\n"
    "POST /script/get.php HTTP/1.1\n"
    "Host: 127.0.0.1:PORT\n"
    "User-Agent: velqa-updater/1.0\n"
    "Accept: */*\n"
    "Cookie: VELQASESSID=0123abcd\n"
    "Content-Length: 4\n"
    "Content-Type: application/x-www-form-urlencoded\n"
    "\n"
    "f=-1\n"
    "[connection 1]\n";

TEST(UpdateRunWireTest, ARunSendsTheRequestsItAlwaysSent) {
    testsupport::TempCard card("8m");
    if (!card.mounted()) {
        GTEST_SKIP() << "needs a tmpfs mount (the logs are taken from a card's root)";
    }
    testsupport::WriteFile(card / "velqa", "program");
    testsupport::WriteFile(card / "logs/day1.log", "log one");
    testsupport::WriteFile(card / "a.txt", "current");
    testsupport::WriteFile(card / "Config/device.ini", "local");
    testsupport::WriteFile(card / "ver.dat",
                           update_test::StoredList({Record("device.ini", "local", 0, "S1")}));

    testsupport::ScriptedServer service;
    service.On("/script/update.php",
               Reply::Text(ListAnswer({Record("a.txt", "current"), Record("dir\\b.txt", "new b"),
                                       Record("Config\\device.ini", "other", 1, "S1")}))
                   .WithCookie("VELQASESSID=0123abcd; Path=/; HttpOnly"));
    service.On("/script/logsetdir.php", Reply::Text("OK"));
    service.On("/script/logupload.php", Reply::Text("OK"));
    service.On("/script/get.php", [](const testsupport::RecordedRequest& r) {
        return Reply::Text(r.body == "f=1" ? "BFnew b" : "OK");
    });
    auto* driver = update_test::PrepareHeadless(service.BaseUrl(), "direct");
    UpdateJob job;
    job.serial = "VQ000001";
    job.password = "p&w=rd";
    job.notify = 1;
    job.batch = 1;
    job.modulePath = (card / "velqa").string();
    const auto out = update_test::RunOnCard(*driver, job, card.path().string());
    EXPECT_TRUE(out.boxes.empty());
    EXPECT_EQ("new b", testsupport::ReadFile(card / "dir/b.txt"));

    EXPECT_EQ(kExpected, service.WireText());
}

}  // namespace
