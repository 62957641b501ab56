#pragma once
// The few GTK calls that wxWidgets does not offer. Debian's wxWidgets development package
// brings no GTK headers, so the functions are looked up at run time in the GTK library that
// wxWidgets has already loaded. Every call is harmless when a function cannot be found: it
// does nothing and reports that. User-interface thread only. Widgets are passed as the
// native handles wxWindow::GetHandle returns.

#include <optional>

namespace ui::wx::gtk {

// Shows an entry's text plainly (visible) or as `maskChar` characters. Returns whether the
// call was made.
bool SetEntryMask(void* entry, bool visible, char32_t maskChar);
// Whether the entry shows its text plainly; nothing when that cannot be asked.
std::optional<bool> EntryTextVisible(void* entry);

// Keeps the entry's text at most `units` UTF-16 units long (0: no limit), as the original
// platform's edit does: typing stops at the limit, and inserted (pasted) text is cut to what
// still fits, never splitting a character. GTK's own limit counts characters and wxWidgets
// drops an insertion that does not fit whole, so neither is used. Returns whether the limit
// could be installed.
bool LimitEntryUnits(void* entry, int units);

struct Allocation {
    int x, y, width, height;
};
// The area GTK gave the widget, relative to its parent's window.
std::optional<Allocation> WidgetAllocation(void* widget);

// The X11 window id of a realised widget with a window of its own (a top-level window), or 0.
unsigned long XWindowId(void* widget);

// Whether a file chooser asks before it overwrites a file.
std::optional<bool> ChooserConfirmsOverwrite(void* chooser);

// Marks a top-level window that has not been shown yet as an ordinary application window
// rather than a dialog, so that desktops give it a taskbar entry of its own.
void MarkAsMainWindow(void* window);

// Lets the label of a check box or radio button end in "..." when the control is narrower
// than its text, instead of asking for more room than the template gives it.
void LetLabelShrink(void* button);

// Gives the text view of a multi-line text control (its scrolled window, as wxWidgets'
// handle is) inner margins of `horizontal` and `vertical` pixels, and a scroll bar that shows
// whenever the text does not fit (not GTK's overlay indicator, which is hidden until the
// pointer moves over it).
void SetTextViewLayout(void* scrolledWindow, int horizontal, int vertical);

// Makes check boxes and radio buttons fit the sizes that dialog templates give them (10
// dialog units high, the label's width plus the indicator) by dropping their padding and the
// indicator's outer margin. Once per process.
void InstallCompactStyle();

}  // namespace ui::wx::gtk
