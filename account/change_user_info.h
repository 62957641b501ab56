#pragma once
// The change-user-info command (the main window's button 1007): consent to the privacy policy,
// the serial number and password proven by the update request, then the user details form,
// which posts the details on the same client; one message box tells the outcome. It runs on
// the user-interface thread and keeps it until it ends: both requests block the window, the
// consent dialog and the form are modal. Nothing is written to the card and nothing is
// remembered; the next run asks for consent again.

#include <string>

#include "ui/dialog.h"

namespace account {

// The main window as the command uses it: the window itself, to read its controls into its
// fields and write them back, and the fields the command reads (serial number, password,
// "Receive update news") and writes (the status text).
struct MainWindowFields {
    ui::CDialog& window;
    const std::string& serial;
    const std::string& password;
    const int& notify;
    ui::GrowingText& status;
};

// Runs the command, in this order:
//  1. reads the window's controls; an empty serial number or password: text 39, end;
//  2. reads them again and shows the consent dialog; anything but Accept: text 45, end;
//  3. sets the status text to text 40 and writes it to the window (it stays afterwards);
//  4. asks for the proxy, sends the update request without "&batch=1" on a client of its own:
//     transport failure 41; an answer under 2 bytes 42; 'C' with the client-update prefix
//     69, without it 42; 'I' 49; any first byte but 'L' 42;
//  5. for 'L', opens the user details form with that client: Cancel ends without a message;
//     a failed post or an answer other than " Done" gives text 44, a sent form text 46.
// Every box has one OK button and the warning icon, except text 46 (information).
void ChangeUserInfo(const MainWindowFields& main);

}  // namespace account
