/* Test helper: asks the top-level X window titled argv[1] to close, the way
 * a window manager's close button does (WM_DELETE_WINDOW). Waits up to ten
 * seconds for the window to appear. Exit status 0 once the request is sent. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* A window listed by XQueryTree can be gone by the time it is asked about
 * (GTK makes and drops short-lived windows while it starts): the default
 * handler would end the program on that BadWindow. The failed call then
 * reports nothing found, and the window is passed over. */
static int ignore_error(Display *display, XErrorEvent *error)
{
    (void)display;
    (void)error;
    return 0;
}

static Window find_window(Display *display, const char *title)
{
    Window root = DefaultRootWindow(display), parent, *children = NULL, found = 0;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        /* GTK also names its unmapped client-leader window; only a mapped
         * window that takes WM_DELETE_WINDOW is the one to close. */
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable)
            continue;
        char *name = NULL;
        if (XFetchName(display, children[i], &name) && name) {
            if (strcmp(name, title) == 0)
                found = children[i];
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: x_close <window title>\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "x_close: no display\n");
        return 1;
    }
    XSetErrorHandler(ignore_error);
    Window window = 0;
    for (int i = 0; i < 200 && !window; ++i) {
        window = find_window(display, argv[1]);
        if (!window)
            usleep(50000);
    }
    if (!window) {
        fprintf(stderr, "x_close: no window titled %s\n", argv[1]);
        return 1;
    }
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
}
