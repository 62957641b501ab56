// The update request body, on both systems: the Windows client's body is the one it always
// sent, the Linux client's ends with its platform.
#include <gtest/gtest.h>

#include <string>

#include "update/update_request.h"

namespace {

#ifdef _WIN32
const std::string kPlatformTail;
#else
const std::string kPlatformTail = "&platform=linux";
#endif

struct BodyCase {
    std::string serial, password;
    int notify, batch;
    std::string body;  // without the platform tail
};

TEST(UpdateRequestBody, CarriesTheFieldsAsTypedInTheirOrder) {
    const BodyCase cases[] = {
        {"123", "pw", 0, 0, "serial=123&pwd=pw&clientversion=" VELQA_CLIENT_VERSION},
        {"123", "pw", 1, 0, "serial=123&pwd=pw&notify=1&clientversion=" VELQA_CLIENT_VERSION},
        {"123", "pw", 0, 1, "serial=123&pwd=pw&batch=1&clientversion=" VELQA_CLIENT_VERSION},
        {"123", "pw", 1, 1,
         "serial=123&pwd=pw&notify=1&batch=1&clientversion=" VELQA_CLIENT_VERSION},
        // Nothing is escaped or trimmed: an ampersand in the password goes out as it is.
        {" A1 ", "p&w=1 %", 0, 0, "serial= A1 &pwd=p&w=1 %&clientversion=" VELQA_CLIENT_VERSION},
        {"\xE6\x97\xA5", "\xC3\xA9", 0, 0,
         "serial=\xE6\x97\xA5&pwd=\xC3\xA9&clientversion=" VELQA_CLIENT_VERSION},
        // A password that looks like the platform field is still only the password.
        {"S", "x&platform=linux", 0, 0,
         "serial=S&pwd=x&platform=linux&clientversion=" VELQA_CLIENT_VERSION},
    };
    for (const auto& c : cases) {
        UpdateJob job;
        job.serial = c.serial;
        job.password = c.password;
        job.notify = c.notify;
        job.batch = c.batch;
        EXPECT_EQ(c.body + kPlatformTail, update::UpdateRequestBody(job))
            << c.serial << "/" << c.password;
    }
}

}  // namespace
