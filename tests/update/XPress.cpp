// keyvio-x-press focus|return TITLE [SECONDS]: waits for a window of the X display named TITLE
// (a prefix of its name) and gives it the keyboard focus, as a person clicking into it does, or
// also presses Return in it, as a person answers a dialog with its default button. Exit status 0
// when it did, 1 when no such window appeared in time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

Window Find(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = std::strncmp(name, title.c_str(), title.size()) == 0;
        XFree(name);
        XWindowAttributes a;
        if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = Find(d, children[i], title);
    if (children) XFree(children);
    return found;
}

void Send(Display* d, Window w, int type, unsigned int keycode) {
    XKeyEvent e{};
    e.type = type;
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.subwindow = None;
    e.time = CurrentTime;
    e.same_screen = True;
    e.keycode = keycode;
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
               reinterpret_cast<XEvent*>(&e));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "focus") != 0 && std::strcmp(argv[1], "return") != 0)) {
        std::cerr << "usage: keyvio-x-press focus|return TITLE [SECONDS]\n";
        return 2;
    }
    const bool press = std::strcmp(argv[1], "return") == 0;
    const std::string title = argv[2];
    const double seconds = argc > 3 ? std::atof(argv[3]) : 30;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::cerr << "keyvio-x-press: no X display\n";
        return 2;
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        Window w = Find(d, DefaultRootWindow(d), title);
        if (w) {
            // Let the dialog finish laying out before it is answered.
            usleep(300000);
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
            if (press) {
                const unsigned int key = XKeysymToKeycode(d, XK_Return);
                Send(d, w, KeyPress, key);
                Send(d, w, KeyRelease, key);
            }
            XFlush(d);
            XCloseDisplay(d);
            return 0;
        }
        usleep(100000);
    }
    XCloseDisplay(d);
    std::cerr << "keyvio-x-press: no window \"" << title << "\"\n";
    return 1;
}
