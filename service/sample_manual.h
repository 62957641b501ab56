#pragma once
// The user manual that a new data folder publishes: a small, valid PDF document made here
// (one A4 page of text in the standard Helvetica fonts, cross-reference table with exact
// offsets), so that manual.php names a real document out of the box.

#include <string>

namespace service {

// The published name of the sample manual.
inline constexpr const char* kSampleManualName = "manual_en.pdf";

// The bytes of the sample manual. The same on every call.
std::string SampleManualPdf();

}  // namespace service
