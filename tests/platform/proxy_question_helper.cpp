// The proxy helper for the proxy source tests: what the program does when it is started with
// the helper argument, without the rest of the program.
#include "platform/proxy_sources.h"

int main(int argc, char** argv) {
    platform::AnswerProxyQuestionIfAsked(argc, argv);
    return 2;
}
