/* xkb_bell_watch: tells each bell that the X server of $DISPLAY rings,
 * whoever asks for it (a terminal's BEL comes as XkbBell or XBell, both
 * reach every client as XkbBellNotify).
 *
 * Prints "ready" once it listens, then "bell NAME" for each bell (NAME the
 * bell's name atom, or "-"). A line "mark" on standard input rings a bell
 * named scanlog_test_mark of its own, which comes back in the server's
 * order among the others: every bell asked for before it is printed before
 * "bell scanlog_test_mark". Ends at the end of its input or of the display.
 */
#include <X11/XKBlib.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    int event_base, error_base, reason;
    int major = XkbMajorVersion, minor = XkbMinorVersion;
    Display* display = XkbOpenDisplay(NULL, &event_base, &error_base, &major, &minor, &reason);
    if (!display) {
        fprintf(stderr, "xkb_bell_watch: no display with XKB (reason %d)\n", reason);
        return 1;
    }
    Atom mark = XInternAtom(display, "scanlog_test_mark", False);
    XkbSelectEvents(display, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);

    struct pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        while (XPending(display)) {
            XkbEvent event;
            XNextEvent(display, &event.core);
            if (event.type != event_base || event.any.xkb_type != XkbBellNotify) continue;
            char* name = event.bell.name != None ? XGetAtomName(display, event.bell.name) : NULL;
            printf("bell %s\n", name ? name : "-");
            fflush(stdout);
            if (name) XFree(name);
        }
        if (poll(watched, 2, -1) < 0) return 1;
        if (watched[1].revents) {
            char line[64];
            ssize_t got = read(0, line, sizeof line - 1);
            if (got <= 0) return 0;
            line[got] = 0;
            if (strstr(line, "mark")) {
                XkbBell(display, None, 0, mark);
                XFlush(display);
            }
        }
        if (watched[0].revents & (POLLHUP | POLLERR)) return 0;
    }
}
