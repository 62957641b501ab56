// main() of the test programs: GoogleTest's, after the proxy helper's turn.
#include <gtest/gtest.h>

#include "platform/proxy_sources.h"

int main(int argc, char** argv) {
    platform::AnswerProxyQuestionIfAsked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
