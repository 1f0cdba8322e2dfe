/* Watches an X display for the first top-level window to be mapped and for
 * the damage done to it afterwards, and prints, as one JSON line, the wall
 * clock (ms since the epoch) of the map and of the last damage before the
 * window stayed unchanged for the quiet period, and the times of the first
 * damage events after the map (ms after it):
 *   x11_paint_watch QUIET_MS TIMEOUT_MS
 * It prints "ready" once it watches, so the caller can start the program. */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

static double now_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: x11_paint_watch QUIET_MS TIMEOUT_MS\n");
        return 2;
    }
    double quiet = atof(argv[1]), timeout = atof(argv[2]);
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) { fprintf(stderr, "no display\n"); return 1; }
    int damage_event, damage_error;
    if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) { fprintf(stderr, "no DAMAGE\n"); return 1; }
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    printf("ready\n");
    fflush(stdout);

    double start = now_ms(), mapped = 0, last_damage = 0;
    Window target = 0;
    int damages = 0;
    double times[32];
    struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
    for (;;) {
        double t = now_ms();
        if (t - start > timeout) break;
        if (last_damage > 0 && t - last_damage > quiet) break;
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify && !target && ev.xmap.event == root && !ev.xmap.override_redirect) {
                target = ev.xmap.window;
                mapped = now_ms();
                XDamageCreate(dpy, target, XDamageReportNonEmpty);
            } else if (ev.type == damage_event + XDamageNotify) {
                XDamageNotifyEvent* d = (XDamageNotifyEvent*)&ev;
                XDamageSubtract(dpy, d->damage, None, None);
                last_damage = now_ms();
                if (damages < 32) times[damages] = last_damage - mapped;
                ++damages;
            }
        }
        poll(&pfd, 1, 20);
    }
    printf("{\"mapped\":%.1f,\"lastDamage\":%.1f,\"damages\":%d,\"after\":[", mapped, last_damage, damages);
    for (int i = 0; i < damages && i < 32; ++i) printf(i ? ",%.1f" : "%.1f", times[i]);
    printf("]}\n");
    return mapped > 0 && last_damage > 0 ? 0 : 1;
}
