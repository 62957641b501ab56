#pragma once
// The client self-update step: what the update run does with a client answer ("Client Update:
// http://…"). It downloads the new client named by the answer on the run's second client,
// streaming it into an unnamed staged file on the card (never whole into memory) while the
// kilobyte progress handler reports, and accepts it only when its appended code signature
// comes from the trusted publisher (TrustedPublisher in velqa.ini, a PEM file named relative
// to the card) and its signed bytes carry a client version greater than the running one.
// Only then does the file take the name "new_velqa", executable (0755), and the step asks
// the window to restart (UM_CLIENT_RESTART with wParam 1). The run does nothing else: no log
// upload, no comparison, no "pass.ini", no "ver.dat".
//
// Every failure shows one plain box and ends the run without a restart request:
//   the answer does not begin with "Client Update: http://"  text 42; nothing is downloaded
//   the download fails (transport, a URL too long to send,   text 53; "new_velqa" untouched
//   more than kMaxClientBytes, a private address while the
//   service is not on one: net/address_policy.h)
//   the card refuses the file (cannot be created, written,   text 58 with kClientFileNumber;
//   renamed or made executable)                              "new_velqa" untouched
//   memory runs out                                          text 54
//   no trusted publisher, no or a bad signature, another     text 53; no "new_velqa" is left,
//   signer, no version text or one not newer                 not even one from before
//   the first bytes show no program for this system and      text 74; the download stops
//   processor (x86-64 ELF on Linux, AMD64 PE on Windows):    there, nothing is written
//   the other system's, another processor's, a script
// The staged file never outlives the step.

#include <cstdint>
#include <string>
#include <string_view>

#include "channel/status_channel.h"
#include "net/http_client.h"

namespace update {

// The number that fills text 58 ("Cannot create file (%d)") for the new client. Files of the
// list are reported from 1 (folders from 1001), so 0 names the client alone.
inline constexpr int kClientFileNumber = 0;
// Largest new client accepted; a longer download is stopped and fails.
inline constexpr std::uint64_t kMaxClientBytes = std::uint64_t{1} << 30;

// Runs the step for `answer` (the whole update.php answer; its first byte is 'C') on the card
// folder `cardFolder` with the run's second client. Reports as above; returns the run's
// result, always 0. Update worker thread.
int ClientUpdateStep(UpdateJob& job, std::string_view answer, net::CHttpClient& secondClient,
                     const std::string& cardFolder);

}  // namespace update
