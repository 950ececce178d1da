/* Watches the screen for the moment the program's title bar is drawn: waits for the top-level
 * window of process PID, then reads the top rows of it until enough pixels have one of the given
 * colours, and prints that moment (CLOCK_MONOTONIC, seconds). Exits 1 when it never comes.
 *
 *     title_probe PID RRGGBB [RRGGBB...]
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* band caps the rows read from the top of the window at 80. wanted_pixels is how many matching
   pixels count as drawn. tolerance is the largest allowed difference per colour channel.
   max_colours is how many colour arguments are kept; any beyond four are ignored. */
enum { band = 80, wanted_pixels = 8, tolerance = 6, max_colours = 4 };

/* Uses the same monotonic clock for the 60-second deadline and for the printed moment, so both are
   on one time scale. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Polls every 3 ms, which bounds how late the printed moment can be, apart from the time one round
   takes. */
static void pause_briefly(void) {
    struct timespec t = {0, 3 * 1000 * 1000};
    nanosleep(&t, NULL);
}

/* A window read while it is being unmapped or destroyed fails; the next round tries again. */
static int ignore_errors(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error;
    return 0;
}

/* Reads _NET_CLIENT_LIST from the root window (at most 1024 entries) and returns the first client
   whose _NET_WM_PID equals pid. It returns None while the window manager has not published either
   atom, or when no client matches. */
static Window window_of(Display* display, unsigned long pid) {
    /* With only_if_exists set to True, this yields None instead of creating the atom, so a display
       without these atoms keeps returning None until they appear. */
    Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", True);
    Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
    if (clients == None || wm_pid == None) return None;
    Atom type;
    int format;
    unsigned long count = 0, rest;
    unsigned char* list = NULL;
    Window found = None;
    if (XGetWindowProperty(display, DefaultRootWindow(display), clients, 0, 1024, False, XA_WINDOW, &type,
                           &format, &count, &rest, &list) != Success || list == NULL) {
        return None;
    }
    for (unsigned long i = 0; i < count && found == None; ++i) {
        Window candidate = ((Window*)list)[i];
        unsigned char* value = NULL;
        unsigned long n = 0;
        if (XGetWindowProperty(display, candidate, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &rest,
                               &value) == Success && value != NULL) {
            /* Xlib hands back 32-bit-format properties as an array of long, hence the unsigned
               long read. */
            if (n == 1 && ((unsigned long*)value)[0] == pid) found = candidate;
            XFree(value);
        }
    }
    XFree(list);
    return found;
}

/* Compares the bytes at shifts 0, 8 and 16, which are the BB, GG and RR parts of an RRGGBB
   argument. For example, pixel 0x3a3f44 against colour 0x3c3c3c: the low byte is 0x44 against
   0x3c, a difference of 8, which exceeds 6, so there is no match. */
static int close_to(unsigned long pixel, unsigned long colour) {
    for (int shift = 0; shift <= 16; shift += 8) {
        int a = (int)((pixel >> shift) & 0xff), b = (int)((colour >> shift) & 0xff);
        if (abs(a - b) > tolerance) return 0;
    }
    return 1;
}

/* Returns 0 for a window that is not viewable. Otherwise it reads the full width of the top
   min(height, 80) rows; for an 800×600 window that is 64,000 pixels at most. It stops counting at
   8 matches. */
static int drawn(Display* display, Window window, const unsigned long* colours, int n_colours) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return 0;
    int height = attributes.height < band ? attributes.height : band;
    XImage* image = XGetImage(display, window, 0, 0, (unsigned)attributes.width, (unsigned)height, AllPlanes,
                              ZPixmap);
    if (image == NULL) return 0;
    int matching = 0;
    for (int y = 0; y < height && matching < wanted_pixels; ++y) {
        for (int x = 0; x < attributes.width && matching < wanted_pixels; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            /* The break counts a pixel once even when it is close to several colours. */
            for (int c = 0; c < n_colours; ++c) {
                if (close_to(pixel, colours[c])) {
                    ++matching;
                    break;
                }
            }
        }
    }
    XDestroyImage(image);
    return matching >= wanted_pixels;
}

/* Exit status 2 means too few arguments, 1 means no display or nothing seen within 60 s, and 0
   means the moment was printed. */
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    unsigned long pid = strtoul(argv[1], NULL, 10);
    unsigned long colours[max_colours];
    int n_colours = 0;
    for (int i = 2; i < argc && n_colours < max_colours; ++i) colours[n_colours++] = strtoul(argv[i], NULL, 16);
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) return 1;
    /* Installed before any window is read, so a failed request during unmapping does not end the
       process through Xlib's default handler. */
    XSetErrorHandler(ignore_errors);
    const double give_up = now() + 60;
    Window window = None;
    while (now() < give_up) {
        /* Once found, the window is kept for every later round, and only drawn() is retried. */
        if (window == None) window = window_of(display, pid);
        if (window != None && drawn(display, window, colours, n_colours)) {
            /* The time is read after the match, printed in seconds with six decimals. */
            printf("%.6f\n", now());
            return 0;
        }
        pause_briefly();
    }
    return 1;
}
