// The program that the Windows signature test signs in several ways (make_signed_samples.sh).
// It carries a text of its own so that the test can see where the signed bytes lie.
#include <cstdio>

extern const char kSampleText[];
[[gnu::used]] const char kSampleText[] = "velqa-signature-sample";

int main() {
    std::puts(kSampleText);
    return 0;
}
