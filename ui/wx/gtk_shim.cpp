#include "ui/wx/gtk_shim.h"

#include <dlfcn.h>

#include <string_view>

namespace ui::wx::gtk {
namespace {

template <typename Fn>
Fn Lookup(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

struct GtkRect {
    int x, y, width, height;
};

}  // namespace

bool SetEntryMask(void* entry, bool visible, char32_t maskChar) {
    static const auto setVisibility = Lookup<void (*)(void*, int)>("gtk_entry_set_visibility");
    static const auto setChar = Lookup<void (*)(void*, unsigned)>("gtk_entry_set_invisible_char");
    if (entry == nullptr || setVisibility == nullptr) {
        return false;
    }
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
    const char* name = label != nullptr ? typeName(label) : nullptr;
    if (name != nullptr && std::string_view(name) == "GtkLabel") {
        constexpr int kEllipsizeEnd = 3;  // PANGO_ELLIPSIZE_END
        setEllipsize(label, kEllipsizeEnd);
    }
}

void InstallCompactStyle() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    const auto newProvider = Lookup<void* (*)()>("gtk_css_provider_new");
    const auto load =
        Lookup<int (*)(void*, const char*, long, void**)>("gtk_css_provider_load_from_data");
    const auto screen = Lookup<void* (*)()>("gdk_screen_get_default");
    const auto add =
        Lookup<void (*)(void*, void*, unsigned)>("gtk_style_context_add_provider_for_screen");
    if (newProvider == nullptr || load == nullptr || screen == nullptr || add == nullptr ||
        screen() == nullptr) {
        return;
    }
    void* provider = newProvider();
    // The indicator has the original platform's size and keeps only a gap to its label.
    static const char kCss[] =
        "checkbutton, radiobutton { padding: 0; }"
        "checkbutton check, radiobutton radio { margin: 0 3px 0 0; min-width: 13px; min-height: "
        "13px; }";
    load(provider, kCss, -1, nullptr);
    constexpr unsigned kPriorityApplication = 600;
    add(screen(), provider, kPriorityApplication);
}

}  // namespace ui::wx::gtk
