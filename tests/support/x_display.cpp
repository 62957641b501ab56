/*
 * Turns what the X server reports over one xcb connection into wake-ups for the tests. The
 * constructor sets connection_ as its last step, so it stays null after a failure, and the other
 * methods may be called only when Ok() holds. Events are taken from the queue in Drain, which
 * empties the damage objects of WatchDrawing again and tells Redrawn whether its own damage object
 * has reported. WaitUntil and Redrawn alternate between Drain and a poll on the connection's
 * descriptor until they have their answer or the deadline passes.
 */
#include "tests/support/x_display.h"

#include <poll.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The DAMAGE extension's requests and its one event, as they travel (the server reports
// drawing into a window through it).
xcb_extension_t damageExtension = {"DAMAGE", 0};
constexpr std::uint8_t kDamageQueryVersion = 0;
constexpr std::uint8_t kDamageCreate = 1;
constexpr std::uint8_t kDamageDestroy = 2;
constexpr std::uint8_t kDamageSubtract = 3;
constexpr std::uint8_t kDamageReportRawRectangles = 0;
// An object of this level reports once, when its region stops being empty, and is then silent
// until the region is subtracted; the raw level reports each drawing.
constexpr std::uint8_t kDamageReportNonEmpty = 3;

// This and the structs below are sent or read as raw bytes, so the order and size of their fields
// must stay as the protocol has them.
struct DamageQueryVersionRequest {
    std::uint8_t major;  // filled in by xcb
    std::uint8_t minor;
    std::uint16_t length;
    std::uint32_t majorVersion;
    std::uint32_t minorVersion;
};
struct DamageCreateRequest {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint16_t length;
    std::uint32_t damage;
    std::uint32_t drawable;
    std::uint8_t level;
    // Fills the request up to 16 bytes, as requests travel in units of four.
    std::uint8_t pad[3];
};
struct DamageDestroyRequest {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint16_t length;
    std::uint32_t damage;
};
struct DamageSubtractRequest {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint16_t length;
    std::uint32_t damage;
    std::uint32_t repair;  // none: all of it
    std::uint32_t parts;
};
// Only the first 12 of the event's 32 bytes; the rest is not needed here.
struct DamageNotifyEvent {
    std::uint8_t type;
    std::uint8_t level;
    std::uint16_t sequence;
    std::uint32_t drawable;
    std::uint32_t damage;
};

// Expected is for a request with a reply to fetch, ErrorToCookie for one whose error
// xcb_request_check collects. With None an error arrives among the events, where Drain counts and
// frees it.
enum class Reply { Expected, ErrorToCookie, None };

// Returns the request's sequence number, which serves as the cookie for its reply or error. xcb
// writes into the two entries before the pointer it gets, hence `parts + 2` with a count of 1.
template <typename Request>
unsigned Send(xcb_connection_t* c, Request& request, std::uint8_t minor, Reply reply) {
    request.minor = minor;
    iovec parts[3];  // xcb uses the two before the request
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    const xcb_protocol_request_t info{1, &damageExtension, minor,
                                      static_cast<std::uint8_t>(reply != Reply::Expected)};
    return xcb_send_request(c, reply == Reply::ErrorToCookie ? XCB_REQUEST_CHECKED : 0, parts + 2,
                            &info);
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

XDisplay::XDisplay() {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    // A failed xcb_connect still hands out a connection object in an error state, which has to be
    // released as well.
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        if (c != nullptr) {
            xcb_disconnect(c);
        }
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // $DISPLAY may name a screen: ":0.1" gives 1, so the iterator moves on once, to the second
    // screen.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    root_ = screens.data->root;

    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &damageExtension);
    if (damage == nullptr || damage->present == 0) {
        xcb_disconnect(c);
        return;
    }
    // The server assigns event codes to extensions at run time. DAMAGE has a single event, so its
    // code is the first one itself.
    damageEvent_ = damage->first_event;
    // The server takes no other request of the extension before the version is agreed.
    DamageQueryVersionRequest version{0, 0, 0, 1, 1};
    const unsigned cookie = Send(c, version, kDamageQueryVersion, Reply::Expected);
    std::free(xcb_wait_for_reply(c, cookie, nullptr));

    // On the root window this covers its direct children, which are the top-level windows.
    const std::uint32_t events[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, events);
    xcb_flush(c);
    connection_ = c;
}

bool XDisplay::WatchDrawing(unsigned long window) {
    const std::uint32_t damage = xcb_generate_id(connection_);
    // With the non-empty level, a window that draws all the time puts one report in the queue per
    // Drain instead of a flood.
    DamageCreateRequest create{
        0, 0, 0, damage, static_cast<std::uint32_t>(window), kDamageReportNonEmpty, {0, 0, 0}};
    // The check waits for the server's answer, so a missing window is noticed here and its id
    // never gets into watched_.
    if (xcb_generic_error_t* error = xcb_request_check(
            connection_, {Send(connection_, create, kDamageCreate, Reply::ErrorToCookie)})) {
        std::free(error);
        return false;
    }
    watched_.push_back(damage);
    return true;
}

XDisplay::~XDisplay() {
    if (connection_ != nullptr) {
        // The server frees the damage objects of WatchDrawing along with the connection, so they
        // are not destroyed one by one.
        xcb_disconnect(connection_);
    }
}

// Takes what is there and never waits. WaitUntil uses the count to decide whether its condition
// needs another test.
int XDisplay::Drain(unsigned damage, bool* drawn, unsigned since) {
    int count = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        ++count;
        // The top bit marks an event sent by another client; without it both kinds compare alike.
        const unsigned type = event->response_type & 0x7F;
        if (type == damageEvent_) {
            const auto* notify = reinterpret_cast<const DamageNotifyEvent*>(event);
            // The report made when the damage was created (the whole window) comes before the
            // request `since`; only drawings after it count.
            const auto after = static_cast<std::uint16_t>(notify->sequence - since);
            // An event carries the low 16 bits of the last request the server had handled, so the
            // difference wraps. With `since` 65534, an event numbered 3 gives 5 and counts, while
            // 65530 gives 65532 and is from before. Equal numbers give 0 and count.
            if (drawn != nullptr && notify->damage == damage && after < 0x8000) {
                *drawn = true;
            }
            // The object of Redrawn is not in this list: it reports each drawing without being
            // emptied.
            if (std::find(watched_.begin(), watched_.end(), notify->damage) != watched_.end()) {
                // Emptied again, so that the next drawing is reported too.
                DamageSubtractRequest subtract{0, 0, 0, notify->damage, 0, 0};
                Send(connection_, subtract, kDamageSubtract, Reply::None);
            }
        } else if (type == XCB_CREATE_NOTIFY) {
            // Property changes of new top-level windows (their titles) count as events too.
            const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(event);
            // The mask on the root does not cover its children's properties, so each new window is
            // asked for them. If it is already gone, the error comes in as one more event.
            const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
            xcb_change_window_attributes(connection_, created->window, XCB_CW_EVENT_MASK, mask);
        }
        std::free(event);
    }
    // The requests above may still sit in xcb's buffer, and the caller may go to sleep in poll
    // next.
    xcb_flush(connection_);
    return count;
}

bool XDisplay::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds budget,
                         int fd) {
    const auto deadline = Clock::now() + budget;
    while (!condition()) {
        // This has to stand between the test and poll. A round trip made by the condition can move
        // events from the socket into xcb's own queue, where poll on the descriptor would not
        // notice them.
        if (Drain() > 0) {
            continue;  // something happened while the condition was tested: test again
        }
        const int left = MillisecondsLeft(deadline);
        // The descriptor of a broken connection could stay ready, and the loop would spin until
        // the deadline.
        if (left == 0 || xcb_connection_has_error(connection_) != 0) {
            return false;
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {fd, POLLIN, 0}};
        poll(fds, fd >= 0 ? 2 : 1, left);
        // The end of the program may itself fulfil the condition, so it gets one last test before
        // the wait is given up.
        if (fd >= 0 && fds[1].revents != 0) {
            Drain();
            return condition();
        }
    }
    return true;
}

bool XDisplay::Redrawn(unsigned long window, std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    const std::uint32_t damage = xcb_generate_id(connection_);
    // The raw level is needed here. Creating the object already reports the whole window, and a
    // non-empty object would stay silent after that.
    DamageCreateRequest create{
        0, 0, 0, damage, static_cast<std::uint32_t>(window), kDamageReportRawRectangles, {0, 0, 0}};
    if (xcb_generic_error_t* error = xcb_request_check(
            connection_, {Send(connection_, create, kDamageCreate, Reply::ErrorToCookie)})) {
        std::free(error);
        return false;  // no such window
    }
    // A sent expose: the owner draws the whole window again, and the server draws nothing.
    xcb_expose_event_t expose;
    // The zeros also matter as values: x and y start at the corner, and a count of 0 says that no
    // further expose follows.
    std::memset(&expose, 0, sizeof expose);
    expose.response_type = XCB_EXPOSE;
    expose.window = static_cast<xcb_window_t>(window);
    const auto geometry = std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)>(
        xcb_get_geometry_reply(
            connection_, xcb_get_geometry(connection_, static_cast<xcb_window_t>(window)), nullptr),
        &std::free);
    if (geometry == nullptr) {
        return false;
    }
    expose.width = geometry->width;
    expose.height = geometry->height;
    // The number of this request divides the report of the creation from the drawing it asks for;
    // Drain compares against it.
    const unsigned sent =
        xcb_send_event(connection_, 0, static_cast<xcb_window_t>(window), XCB_EVENT_MASK_EXPOSURE,
                       reinterpret_cast<const char*>(&expose))
            .sequence;
    xcb_flush(connection_);
    bool drawn = false;
    // Comes before the first poll because the round trips above may already have queued the
    // report.
    Drain(damage, &drawn, sent);
    while (!drawn) {
        const int left = MillisecondsLeft(deadline);
        // Leaves the loop, not the method, so the damage object is destroyed after a timeout too.
        if (left == 0 || xcb_connection_has_error(connection_) != 0) {
            break;
        }
        pollfd pfd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        poll(&pfd, 1, left);
        Drain(damage, &drawn, sent);
    }
    DamageDestroyRequest destroy{0, 0, 0, damage};
    std::free(xcb_request_check(
        connection_, {Send(connection_, destroy, kDamageDestroy, Reply::ErrorToCookie)}));
    return drawn;
}

bool XDisplay::Viewable(unsigned long window) {
    auto* attributes = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, static_cast<xcb_window_t>(window)),
        nullptr);
    // No reply means no such window. A mapped window inside an unmapped parent does not count as
    // viewable either.
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
}

std::optional<ScreenRect> XDisplay::Place(unsigned long window) {
    const auto w = static_cast<xcb_window_t>(window);
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, w), nullptr);
    if (geometry == nullptr) {
        return std::nullopt;
    }
    // The position in the geometry is relative to the parent, so the window's corner is translated
    // to the root instead. The window may vanish between the two requests; the result is then
    // empty.
    auto* place = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, w, root_, 0, 0), nullptr);
    std::optional<ScreenRect> out;
    if (place != nullptr) {
        out = ScreenRect{place->dst_x, place->dst_y, geometry->width, geometry->height};
    }
    std::free(place);
    std::free(geometry);
    return out;
}

std::string XDisplay::Pixels(const ScreenRect& area) {
    // Read from the root, so windows lying over the area are in the picture too. An area that
    // reaches beyond the screen makes the server refuse, which gives an empty string.
    auto* image = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                      static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                      static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), ~0u),
        nullptr);
    std::string out;
    if (image != nullptr) {
        out.assign(reinterpret_cast<const char*>(xcb_get_image_data(image)),
                   static_cast<std::size_t>(xcb_get_image_data_length(image)));
    }
    std::free(image);
    return out;
}

// 400 by 300 at 10, 20 gives "400x300+10+20"; an x of -5 gives "+-5", which X reads as left of the
// screen's edge.
std::string ScreenRect::Text() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
}

}  // namespace testsupport
