#pragma once
// The ids of the texts that the code names, as res/dialogs.h holds the ids of the controls:
// one name for each id, with the English text beside it. The text tables (texts.cpp) and the
// dialogs' label lists (texts.h) stay numeric. A file that shows texts opens the namespace:
//
//     using namespace texts::ids;
//     ui::MessageBox(texts::GetText(kTextCannotConnect), ui::MB_OK);

namespace texts::ids {

// Titles and labels.
inline constexpr int kTextMainWindowTitle = 1;  // "%s software update ( v %s )": product, version
inline constexpr int kTextSerialNumber = 5;     // "Serial number"
inline constexpr int kTextPassword = 6;         // "Password"
inline constexpr int kTextWifiSettingsTitle = 10;    // "WiFi settings"
inline constexpr int kTextUserDetailsTitle = 11;     // "User registration"
inline constexpr int kTextFiles = 70;                // "Files", after the file counter
inline constexpr int kTextPrivacyPolicyTitle = 71;   // "Privacy policy"
inline constexpr int kTextPrivacyPolicyAccept = 72;  // "Accept"
inline constexpr int kTextPrivacyPolicyDeny = 73;    // "Deny"

// The service and the answers.
inline constexpr int kTextNeedCredentials = 39;     // "Need User ID and Password"
inline constexpr int kTextConnecting = 40;          // "Connecting to server.. \r\n"
inline constexpr int kTextCannotConnect = 41;       // "Cannot connect to server"
inline constexpr int kTextInvalidResponse = 42;     // "Invalid Response from server"
inline constexpr int kTextRefused = 49;             // "Incorrect serial number or password"
inline constexpr int kTextClientUpdateNeeded = 69;  // "An application update is needed. ..."
inline constexpr int kTextNotEncrypted = 91;        // "The connection to the server is not
                                                    // encrypted (http): ...\r\n"

// The user details form and the change of user info.
inline constexpr int kTextNotRegistered = 44;        // "User registration cannot be completed,
                                                     // please check your internet connection..."
inline constexpr int kTextRegistrationRefused = 45;  // "Could not complete user registration"
inline constexpr int kTextCheckEmail = 46;     // "Please check your email for confirmation ..."
inline constexpr int kTextFillAllFields = 68;  // "Please fill all the fields"

// The update run.
inline constexpr int kTextUpToDate = 50;  // "Your software is up to date. No update is required
                                          // at this time"
inline constexpr int kTextDownloadFailed1 = 55;   // "Download cannot be completed (1)"
inline constexpr int kTextDownloadFailed2 = 56;   // "Download cannot be completed (2)"
inline constexpr int kTextDownloadFailed3 = 57;   // "Download cannot be completed (3)"
inline constexpr int kTextCannotCreateFile = 58;  // "Cannot create file (%d)"
inline constexpr int kTextAnswerBytes = 59;       // " - %d bytes:"
inline constexpr int kTextFileOk = 60;            // " OK\r\n\r\n"
inline constexpr int kTextUpdateFailed = 61;      // "Update failed"
inline constexpr int kTextUpdateComplete = 63;    // "Update complete"
inline constexpr int kTextDownloading = 64;       // "Downloading file: "
inline constexpr int kTextSameCardFile = 90;      // "Same card file as an earlier entry, not
                                                  // downloaded: "

// The client update and the manual.
inline constexpr int kTextDownloadingClient = 52;  // "Downloading client udate... \r\n"
// "Error downloading data": a client or the manual that could not be downloaded, and a new
// client that could not be started.
inline constexpr int kTextDownloadError = 53;
inline constexpr int kTextMemoryError = 54;             // "Memory Error"
inline constexpr int kTextDownloadingManual = 66;       // "Downloading user manual..."
inline constexpr int kTextCannotSave = 67;              // "File cannot be saved"
inline constexpr int kTextClientForAnotherSystem = 74;  // "The update service offers a client
                                                        // that is not a program for this ..."

}  // namespace texts::ids
