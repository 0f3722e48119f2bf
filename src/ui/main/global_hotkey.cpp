#include "ui/main/global_hotkey.h"

#include <QGuiApplication>
#include <cctype>

#include <QtGui/qguiapplication_platform.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace ui {
namespace {

Display* x11_display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// The grab must hold whatever Caps Lock and Num Lock are.
constexpr unsigned lock_variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned ctrl_alt = ControlMask | Mod1Mask;

// A key another program holds answers BadAccess; Xlib's own handler would end the process.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

GlobalHotKey::GlobalHotKey(std::function<void()> pressed, QObject* parent)
    : QObject(parent), pressed_(std::move(pressed)) {
    if (qApp) qApp->installNativeEventFilter(this);
}

GlobalHotKey::~GlobalHotKey() {
    release();
    if (qApp) qApp->removeNativeEventFilter(this);
}

void GlobalHotKey::release() {
    Display* d = x11_display();
    if (d && keycode_) {
        auto previous = XSetErrorHandler(ignore_error);
        for (unsigned m : lock_variants)
            XUngrabKey(d, int(keycode_), ctrl_alt | m, DefaultRootWindow(d));
        XSync(d, False);
        XSetErrorHandler(previous);
    }
    keycode_ = 0;
}

bool GlobalHotKey::set(char letter) {
    release();
    letter_ = letter;
    Display* d = x11_display();
    if (!d || !std::isalnum(static_cast<unsigned char>(letter))) return false;
    char name[2] = {static_cast<char>(std::toupper(static_cast<unsigned char>(letter))), 0};
    KeySym sym = XStringToKeysym(name);
    if (sym == NoSymbol) return false;
    keycode_ = XKeysymToKeycode(d, sym);
    if (!keycode_) return false;
    auto previous = XSetErrorHandler(ignore_error);
    for (unsigned m : lock_variants)
        XGrabKey(d, int(keycode_), ctrl_alt | m, DefaultRootWindow(d), True, GrabModeAsync,
                 GrabModeAsync);
    XSync(d, False);
    XSetErrorHandler(previous);
    return true;
}

bool GlobalHotKey::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!keycode_ || type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    if (key->detail != keycode_ || (key->state & ctrl_alt) != ctrl_alt) return false;
    pressed_();
    return true;
}

}  // namespace ui
