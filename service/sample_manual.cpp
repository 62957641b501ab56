/*
 * Builds a one-page PDF in memory from a fixed table of text lines. PageContent turns the table
 * into text-drawing operators, and SampleManualPdf wraps that stream in numbered objects, noting
 * the byte offset at which each begins. The cross-reference table is written from those offsets,
 * so it can only follow the last object, and nothing may be inserted before it afterwards.
 */
#include "service/sample_manual.h"

#include <cstdio>
#include <vector>

namespace service {
namespace {

// One entry is one printed line. Text is neither wrapped nor carried to a second page, so an entry
// must fit the page width.
struct Line {
    bool heading;
    const char* text;
};

// The page's text, top to bottom; an empty line leaves a gap.
const Line kLines[] = {
    {false, "VELQA handheld diagnostic device, update tool 3.1.0"},
    {false, ""},
    {true, "1. Keeping the card up to date"},
    {false, "Put the VELQA SD card into your PC and start velqa from the card. Enter the"},
    {false, "serial number and the password of your unit and click \"Start update\". The tool"},
    {false, "sends the device logs to the update service, compares every file on the card"},
    {false, "with the service's list and downloads what differs. Leave the card in the PC"},
    {false, "until \"Update complete\" is shown. The serial number and password are kept"},
    {false, "on the card (pass.ini, the password sealed for your user account)."},
    {false, ""},
    {true, "2. Unattended updates"},
    {false, "Start \"velqa b\" to update without questions; the window closes at the end."},
    {false, ""},
    {true, "3. Registering as the owner"},
    {false, "Click \"Change user info\", read and accept the privacy policy, then enter your"},
    {false, "name, company, distributor, address, phone, fax and e-mail address and click"},
    {false, "\"OK\". A confirmation message is sent to the e-mail address you entered."},
    {false, "To stop the update news, clear \"Receive update news\" before you click."},
    {false, ""},
    {true, "4. WiFi settings"},
    {false, "Click \"WiFi settings\" to choose the operation mode, security, network name"},
    {false, "(SSID), password and IP address of the device. Click \"Save\" to write them to"},
    {false, "the card; the device reads them at its next start."},
    {false, ""},
    {true, "5. This manual"},
    {false, "\"Download user manual\" fetches the latest edition of this document."},
};

// `text` as a PDF literal string: parentheses and backslashes escaped.
std::string PdfString(const char* text) {
    // "(SSID)" becomes "(\(SSID\))"; an unescaped closing parenthesis could end the string early.
    std::string out = "(";
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '(' || *p == ')' || *p == '\\') {
            out += '\\';
        }
        out += *p;
    }
    return out + ")";
}

std::string PageContent() {
    std::string content = "BT\n/F1 20 Tf\n72 770 Td\n(VELQA User Manual) Tj\n";
    // 15 TL sets the line spacing that T* uses. The title's baseline is at 770, the move of 12
    // goes to 758, and the first T* puts the first table line at 743.
    content += "/F2 11 Tf\n15 TL\n0 -12 Td\n";
    bool bold = false;
    for (const Line& line : kLines) {
        // The font is switched only where heading and body lines meet. The starting value false
        // matches the /F2 selected above.
        if (line.heading != bold) {
            bold = line.heading;
            content += bold ? "/F1 12 Tf\n" : "/F2 11 Tf\n";
        }
        // T* moves down before the text is drawn, so an empty line still takes its 15 points.
        content += "T* " + PdfString(line.text) + " Tj\n";
    }
    content += "ET\n";
    return content;
}

}  // namespace

std::string SampleManualPdf() {
    const std::string content = PageContent();
    // Position fixes the object number: the entry at index i becomes object i + 1. References such
    // as "6 0 R", and the trailer's /Root and /Info, are written by hand and must be changed when
    // entries move.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] ") +
            "/Resources << /Font << /F1 4 0 R /F2 5 0 R >> >> /Contents 6 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Title (VELQA User Manual) /Author (VELQA) /Producer (velqa-service) >>",
    };
    // The binary comment line tells transfer programs that the file is not text.
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        // Taken before the object is appended, so it points at the first digit of its "N 0 obj"
        // line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Entry 0 is the head of the free list, which the format requires; seven objects therefore
    // give a count of 8.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[32];
        // Each entry must be exactly 20 bytes, because readers find entries by multiplication; the
        // space before the newline is part of that length.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R /Info 7 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace service
