#pragma once
// A connection of the test's own to the X display that the program under test draws on, so
// that end-to-end tests wait on what the display shows (a window appears, goes, is drawn, the
// program ends) instead of sleeping. Every wait has a budget and reports running out of it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace testsupport {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string Text() const;  // "WxH+X+Y", as X programs take a geometry
};

class XDisplay {
  public:
    // Connects to $DISPLAY and watches every top-level window. Ok() says whether it worked.
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool Ok() const { return connection_ != nullptr; }

    // Waits until `condition` holds. It is tested at once and again whenever a top-level window
    // is created, mapped, unmapped, destroyed or changes a property or its place, a window is
    // drawn. Returns false when `budget` runs out first, or when `fd` (e.g. the pidfd of the
    // program under test; -1 for none) becomes readable and the condition does not hold then.
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds budget,
                   int fd = -1);

    // From now on every drawing into `window` also wakes WaitUntil. False when it does not exist.
    bool WatchDrawing(unsigned long window);

    // Asks the program that owns `window` to draw it again (an expose of the whole window) and
    // waits until it has drawn into it. Returns false when `budget` runs out first.
    bool Redrawn(unsigned long window, std::chrono::milliseconds budget);

    // Whether `window` exists and is shown.
    bool Viewable(unsigned long window);

    // Where `window` is on the screen (nothing when it does not exist).
    std::optional<ScreenRect> Place(unsigned long window);

    // What the screen shows in `area`, as the server's pixel bytes (empty when it cannot).
    std::string Pixels(const ScreenRect& area);

  private:
    // Handles every event that has arrived and returns how many there were; sets `drawn` when
    // one was a drawing recorded by `damage` after the request numbered `since`.
    int Drain(unsigned damage = 0, bool* drawn = nullptr, unsigned since = 0);

    xcb_connection_t* connection_ = nullptr;
    unsigned root_ = 0;
    unsigned damageEvent_ = 0;
    std::vector<unsigned> watched_;  // damage objects of WatchDrawing
};

}  // namespace testsupport
