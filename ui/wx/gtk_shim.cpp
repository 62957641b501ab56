/*
 * Sets up and queries native GTK widgets through functions found by name in the running process,
 * so the code builds without GTK headers. Each entry point resolves what it needs, checks the
 * handles and pointers, and then makes its calls or returns an empty result. The entry limit
 * outlives its call: it is stored on the widget itself, where a signal handler reads it again at
 * each insertion. The style sheet is set for the whole screen and needs a started toolkit, whereas
 * the other functions act on the widget they are given.
 */
#include "ui/wx/gtk_shim.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace ui::wx::gtk {
namespace {

// Searches the libraries already loaded in the process and gives null when the name is absent, so
// callers test the pointer before use. The cast is unchecked: `Fn` must match the C signature
// exactly, with gboolean and enums written as int.
template <typename Fn>
Fn Lookup(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// Stands in for GTK's own rectangle, which GTK fills through a pointer. The four ints must keep
// this order and type.
struct GtkRect {
    int x, y, width, height;
};

// Names under which data is attached to the entry object: the first holds the limit as an owned
// int, the second only marks that the handler is connected.
constexpr const char* kLimitKey = "velqa-limit-units";
constexpr const char* kLimitConnectedKey = "velqa-limit-connected";

// GtkEditable "insert-text": lets text through that fits the entry's limit, and inserts the
// part of a longer text that fits in its place.
void OnEntryInsertText(void* editable, const char* text, int length, int* position, void*) {
    // Function-local statics are resolved at the first insertion and reused, so typing does not
    // repeat the symbol search.
    static const auto getData = Lookup<void* (*)(void*, const char*)>("g_object_get_data");
    static const auto getText = Lookup<const char* (*)(void*)>("gtk_entry_get_text");
    static const auto stop = Lookup<void (*)(void*, const char*)>("g_signal_stop_emission_by_name");
    static const auto block =
        Lookup<unsigned (*)(void*, int, unsigned, unsigned, void*, void*, void*)>(
            "g_signal_handlers_block_matched");
    static const auto unblock =
        Lookup<unsigned (*)(void*, int, unsigned, unsigned, void*, void*, void*)>(
            "g_signal_handlers_unblock_matched");
    static const auto insert =
        Lookup<void (*)(void*, const char*, int, int*)>("gtk_editable_insert_text");
    if (getData == nullptr || getText == nullptr || stop == nullptr || block == nullptr ||
        unblock == nullptr || insert == nullptr || text == nullptr) {
        return;
    }
    // Read anew at each insertion, so a changed limit takes effect without reconnecting. Returning
    // here leaves the insertion to GTK.
    const auto* limit = static_cast<const int*>(getData(editable, kLimitKey));
    if (limit == nullptr || *limit <= 0) {
        return;
    }
    const auto units = static_cast<std::size_t>(*limit);
    // A negative length means that the text is null-terminated; otherwise it counts bytes, not
    // characters.
    const std::string_view inserted(
        text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
    const char* current = getText(editable);
    const std::size_t used = platform::Utf16Length(current != nullptr ? current : "");
    // The entry may already hold more than the limit, for instance when the limit was set after
    // the text; the test then gives 0 instead of letting the unsigned subtraction wrap. With a
    // limit of 10 and 8 units used, room is 2, so "abc" is cut to "ab".
    const std::size_t room = units > used ? units - used : 0;
    if (platform::Utf16Length(inserted) <= room) {
        return;
    }
    // Must come before the shorter insertion: it keeps GTK's default handler from inserting the
    // whole text as well. It also applies when nothing fits, and the entry then stays unchanged.
    stop(editable, "insert-text");
    const std::string fitting = platform::CutToUtf16Units(inserted, room);
    if (fitting.empty()) {
        return;
    }
    constexpr int kMatchFunc = 1 << 3;  // G_SIGNAL_MATCH_FUNC
    const auto handler = reinterpret_cast<void*>(&OnEntryInsertText);
    // The insertion below emits "insert-text" again. Blocking by function address keeps this
    // handler out of that nested emission, and the matching unblock must follow or the limit would
    // stop working.
    block(editable, kMatchFunc, 0, 0, nullptr, handler, nullptr);
    // Passing the caller's `position` on lets GTK move it past the part actually inserted.
    insert(editable, fitting.data(), static_cast<int>(fitting.size()), position);
    unblock(editable, kMatchFunc, 0, 0, nullptr, handler, nullptr);
}

}  // namespace

bool SetEntryMask(void* entry, bool visible, char32_t maskChar) {
    static const auto setVisibility = Lookup<void (*)(void*, int)>("gtk_entry_set_visibility");
    static const auto setChar = Lookup<void (*)(void*, unsigned)>("gtk_entry_set_invisible_char");
    if (entry == nullptr || setVisibility == nullptr) {
        return false;
    }
    // The character is set before the text is hidden, so the entry does not first show another
    // mask. With 0, or without the setter, GTK's current mask character stays and the call still
    // counts as made.
    if (!visible && maskChar != 0 && setChar != nullptr) {
        setChar(entry, static_cast<unsigned>(maskChar));
    }
    setVisibility(entry, visible ? 1 : 0);
    return true;
}

std::optional<bool> EntryTextVisible(void* entry) {
    static const auto getVisibility = Lookup<int (*)(void*)>("gtk_entry_get_visibility");
    if (entry == nullptr || getVisibility == nullptr) {
        return std::nullopt;
    }
    return getVisibility(entry) != 0;
}

// A negative limit is stored as 0, which the handler treats as no limit. Text already in the entry
// is not shortened; only later insertions are checked.
bool LimitEntryUnits(void* entry, int units) {
    static const auto setData = Lookup<void (*)(void*, const char*, void*)>("g_object_set_data");
    static const auto setDataFull =
        Lookup<void (*)(void*, const char*, void*, void (*)(void*))>("g_object_set_data_full");
    static const auto getData = Lookup<void* (*)(void*, const char*)>("g_object_get_data");
    static const auto connect =
        Lookup<unsigned long (*)(void*, const char*, void*, void*, void*, int)>(
            "g_signal_connect_data");
    if (entry == nullptr || setData == nullptr || setDataFull == nullptr || getData == nullptr ||
        connect == nullptr) {
        return false;
    }
    // The entry owns its limit: freed with the entry, or when a new limit replaces it.
    setDataFull(entry, kLimitKey, new int(std::max(0, units)),
                [](void* limit) { delete static_cast<int*>(limit); });
    // Connects once per entry. Calling with 10 and then 20 replaces the stored number but keeps
    // the single handler. The marker's value is irrelevant as long as it is not null.
    if (getData(entry, kLimitConnectedKey) == nullptr) {
        connect(entry, "insert-text", reinterpret_cast<void*>(&OnEntryInsertText), nullptr, nullptr,
                0);
        setData(entry, kLimitConnectedKey, entry);
    }
    return true;
}

std::optional<Allocation> WidgetAllocation(void* widget) {
    static const auto getAllocation =
        Lookup<void (*)(void*, GtkRect*)>("gtk_widget_get_allocation");
    if (widget == nullptr || getAllocation == nullptr) {
        return std::nullopt;
    }
    GtkRect r{};
    getAllocation(widget, &r);
    return Allocation{r.x, r.y, r.width, r.height};
}

unsigned long XWindowId(void* widget) {
    static const auto getWindow = Lookup<void* (*)(void*)>("gtk_widget_get_window");
    static const auto getXid = Lookup<unsigned long (*)(void*)>("gdk_x11_window_get_xid");
    static const auto getDisplay = Lookup<void* (*)(void*)>("gdk_window_get_display");
    static const auto typeName = Lookup<const char* (*)(void*)>("g_type_name_from_instance");
    if (widget == nullptr || getWindow == nullptr || getXid == nullptr) {
        return 0;
    }
    void* window = getWindow(widget);
    // A widget that is not realised yet has no window.
    if (window == nullptr) {
        return 0;
    }
    // Only an X11 window has an X id (not one of a Wayland display).
    if (getDisplay != nullptr && typeName != nullptr) {
        const char* name = typeName(getDisplay(window));
        if (name == nullptr || std::string_view(name) != "GdkX11Display") {
            return 0;
        }
    }
    return getXid(window);
}

std::optional<bool> ChooserConfirmsOverwrite(void* chooser) {
    static const auto get =
        Lookup<int (*)(void*)>("gtk_file_chooser_get_do_overwrite_confirmation");
    if (chooser == nullptr || get == nullptr) {
        return std::nullopt;
    }
    return get(chooser) != 0;
}

void MarkAsMainWindow(void* window) {
    static const auto setTypeHint = Lookup<void (*)(void*, int)>("gtk_window_set_type_hint");
    if (window != nullptr && setTypeHint != nullptr) {
        constexpr int kTypeHintNormal = 0;  // GDK_WINDOW_TYPE_HINT_NORMAL
        setTypeHint(window, kTypeHintNormal);
    }
}

void LetLabelShrink(void* button) {
    static const auto getChild = Lookup<void* (*)(void*)>("gtk_bin_get_child");
    static const auto setEllipsize = Lookup<void (*)(void*, int)>("gtk_label_set_ellipsize");
    static const auto typeName = Lookup<const char* (*)(void*)>("g_type_name_from_instance");
    if (button == nullptr || getChild == nullptr || setEllipsize == nullptr ||
        typeName == nullptr) {
        return;
    }
    void* label = getChild(button);
    // The type name is compared exactly, so a child of another type, even one derived from
    // GtkLabel, is left alone.
    const char* name = label != nullptr ? typeName(label) : nullptr;
    if (name != nullptr && std::string_view(name) == "GtkLabel") {
        constexpr int kEllipsizeEnd = 3;  // PANGO_ELLIPSIZE_END
        setEllipsize(label, kEllipsizeEnd);
    }
}

void SetTextViewLayout(void* scrolledWindow, int horizontal, int vertical) {
    static const auto getChild = Lookup<void* (*)(void*)>("gtk_bin_get_child");
    static const auto typeName = Lookup<const char* (*)(void*)>("g_type_name_from_instance");
    static const auto overlay =
        Lookup<void (*)(void*, int)>("gtk_scrolled_window_set_overlay_scrolling");
    static const auto left = Lookup<void (*)(void*, int)>("gtk_text_view_set_left_margin");
    static const auto right = Lookup<void (*)(void*, int)>("gtk_text_view_set_right_margin");
    static const auto top = Lookup<void (*)(void*, int)>("gtk_text_view_set_top_margin");
    static const auto bottom = Lookup<void (*)(void*, int)>("gtk_text_view_set_bottom_margin");
    if (scrolledWindow == nullptr || getChild == nullptr || typeName == nullptr) {
        return;
    }
    // Checked before asking for the child, because the handle may belong to another kind of
    // widget.
    const char* name = typeName(scrolledWindow);
    if (name == nullptr || std::string_view(name) != "GtkScrolledWindow") {
        return;
    }
    // Independent of the margins: overlay scrolling is turned off even if the child turns out not
    // to be a text view. The margins are set all together or not at all.
    if (overlay != nullptr) {
        overlay(scrolledWindow, 0);
    }
    void* view = getChild(scrolledWindow);
    const char* viewName = view != nullptr ? typeName(view) : nullptr;
    if (viewName == nullptr || std::string_view(viewName) != "GtkTextView" || left == nullptr ||
        right == nullptr || top == nullptr || bottom == nullptr) {
        return;
    }
    left(view, horizontal);
    right(view, horizontal);
    top(view, vertical);
    bottom(view, vertical);
}

void InstallCompactStyle() {
    static bool installed = false;
    if (installed) {
        return;
    }
    // Set before the lookups, so an attempt that fails is not repeated.
    installed = true;
    const auto newProvider = Lookup<void* (*)()>("gtk_css_provider_new");
    const auto load =
        Lookup<int (*)(void*, const char*, long, void**)>("gtk_css_provider_load_from_data");
    const auto screen = Lookup<void* (*)()>("gdk_screen_get_default");
    const auto add =
        Lookup<void (*)(void*, void*, unsigned)>("gtk_style_context_add_provider_for_screen");
    // There is no default screen until GTK has opened a display, hence the call after the
    // toolkit's start in StartToolkit.
    if (newProvider == nullptr || load == nullptr || screen == nullptr || add == nullptr ||
        screen() == nullptr) {
        return;
    }
    void* provider = newProvider();
    // The indicator has the original platform's size and keeps only a gap to its label.
    // An entry keeps a little room between its text (or a password's dots) and its border.
    static const char kCss[] =
        "entry { padding-left: 6px; padding-right: 6px; }"
        "checkbutton, radiobutton { padding: 0; }"
        "checkbutton check, radiobutton radio { margin: 0 3px 0 0; min-width: 13px; min-height: "
        "13px; }";
    // The length -1 marks the text as null-terminated; the null error pointer means parse errors
    // are not reported here.
    load(provider, kCss, -1, nullptr);
    // Application priority overrides the theme's rules but still yields to the user's own style
    // sheet.
    constexpr unsigned kPriorityApplication = 600;
    add(screen(), provider, kPriorityApplication);
}

}  // namespace ui::wx::gtk
