// viewercycle: opens a device's event-log viewer in the running program as
// an operator does (a click on the device's print button, "Impressão"),
// closes it later the way a window manager closes a window, and checks from
// outside that every close is answered.
//
//   build/bin/viewercycle --at X,Y [--centred W] [--pid PID] [--cycles K | --minutes M]
//                         [--period S] [--hold S] [--close-wait S]
//                         [--open-wait S] [--close net|direct|auto]
//                         [--retries N] [--wait S] [--shots PREFIX]
//
//   --at X,Y        where the print button is, in the main window's own
//                   coordinates (inside any frame a window manager adds);
//                   bench_ui_stall --outside works it out from the dashboard's
//                   layout and prints the command it runs
//   --centred W     the dashboard, W wide, is centred in the main window: X
//                   counts from its left edge, (window width - W) / 2 in from
//                   the window's when the window is wider (as a window
//                   manager that maximises it makes it)
//   --pid PID       the program's process (the windows' _NET_WM_PID); without
//                   it, the largest window titled "VEK Zelto" is the program's
//   --cycles K      open and close K times (default 10); --minutes M instead
//                   runs as many cycles as start within M minutes
//   --period S      seconds from one opening to the next (default 30)
//   --hold S        seconds from an opening to its close (default 15)
//   --close-wait S  how long a close may take before it counts as lost
//                   (default 5)
//   --open-wait S   how long the viewer may take to appear after the click
//                   (default 10)
//   --close MODE    direct: a WM_DELETE_WINDOW client message sent to the
//                   viewer's window, as a window manager sends it when its
//                   close button is clicked; net: _NET_CLOSE_WINDOW sent to
//                   the root window, so that the window manager itself sends
//                   that message (a taskbar's close); auto (the default): net
//                   when a window manager that supports it runs, else direct
//   --retries N     closes sent again after a lost one (default 3), each
//                   after closing the program's windows over the viewer (a
//                   message, a popup), as an operator would go on; a viewer
//                   still open after them ends the run
//   --wait S        how long to wait for the program's main window (default 20)
//   --shots PREFIX  at a lost close, the screen is written to
//                   PREFIX-<cycle>.ppm
//
// The click is an XTest button press and release at the button, the pointer
// moved there first, as the operator's hand would do it. Before it, any other
// window of the program still open (a notice of the event writer, an alarm
// popup: they take the main window's clicks) is closed, as the operator
// would answer it; the cycle's line says so. The viewer is the
// program's window titled "Relatório de eventos" that appears after it.
// The close is answered when the viewer's window is unmapped or destroyed.
// Each cycle prints one line: when it began (seconds from the start), how
// long the viewer took to appear and to close, the closes it needed, and the
// program's resident memory (VmRSS, from /proc) just before the click, and
// the program's other windows up when the close was sent (a message of the
// viewer, a popup of the main window: the close must get through them). At
// a lost close it lists the program's mapped windows. The last line is
//   result: closes lost: L of K (M with a window over the viewer); not opened: U; longest close X ms;
//           RSS first A kB, last B kB
// Exit status: 0 measured, 1 no program window or the display was lost (or
// the viewer could not be closed at all), 2 a mistake in the command line.
//
// bench_ui_stall --outside --viewer-cycles K runs it against the real program
// under a load, with or without a window manager (--wm openbox); it works on
// any X server, so a soak run can call it once per step with --cycles 1.

#include "commandline.h"
#include "xcbtools.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using namespace xcbtools;

constexpr const char *ViewerTitle = "Relatório de eventos";
constexpr const char *MainTitle = "VEK Zelto";

enum class CloseMode { Auto, Direct, Net };

struct Options {
    long pid = 0;
    int atX = -1, atY = -1;
    int centred = 0;
    int cycles = 10;
    double minutes = 0;
    double period = 30;
    double hold = 15;
    double closeWait = 5;
    double openWait = 10;
    CloseMode close = CloseMode::Auto;
    int retries = 3;
    double wait = 20;
    std::string shots;
};

constexpr const char *kUsage =
    "usage: viewercycle --at X,Y [--centred W] [--pid PID] [--cycles K | --minutes M] [--period S] [--hold S] "
    "[--close-wait S] [--open-wait S] [--close net|direct|auto] [--retries N] [--wait S] [--shots PREFIX]";

Options parse(int argc, char **argv)
{
    using toolargs::Sign;
    toolargs::CommandLine line(kUsage, {"pid", "at", "centred", "cycles", "minutes", "period", "hold", "close-wait",
                                        "open-wait", "close", "retries", "wait", "shots"});
    line.read(argc, argv);
    Options o;
    o.pid = long(line.number("pid", 0, Sign::NotNegative));
    std::tie(o.atX, o.atY) = line.pair("at", {o.atX, o.atY}, Sign::NotNegative);
    o.centred = line.integer("centred", o.centred, Sign::NotNegative);
    o.cycles = line.integer("cycles", o.cycles, Sign::Positive);
    o.minutes = line.number("minutes", o.minutes, Sign::NotNegative);
    o.period = line.number("period", o.period, Sign::NotNegative);
    o.hold = line.number("hold", o.hold, Sign::NotNegative);
    o.closeWait = line.number("close-wait", o.closeWait, Sign::Positive);
    o.openWait = line.number("open-wait", o.openWait, Sign::Positive);
    const CloseMode modes[] = {CloseMode::Auto, CloseMode::Net, CloseMode::Direct};
    o.close = modes[line.choice("close", {QStringLiteral("auto"), QStringLiteral("net"), QStringLiteral("direct")})];
    o.retries = line.integer("retries", o.retries, Sign::NotNegative);
    o.wait = line.number("wait", o.wait, Sign::NotNegative);
    o.shots = line.text("shots").toStdString();
    if (!line.isSet("at"))
        toolargs::mistake(QStringLiteral("falta --at X,Y\n") + QString::fromUtf8(kUsage));
    if (o.minutes > 0)
        o.cycles = std::max(1, int(o.minutes * 60 / std::max(o.period, 0.001) + 0.999));
    return o;
}

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void sleepMs(double ms)
{
    if (ms > 0)
        usleep(useconds_t(ms * 1000));
}

struct Atoms {
    xcb_atom_t protocols = XCB_NONE;
    xcb_atom_t deleteWindow = XCB_NONE;
    xcb_atom_t pid = XCB_NONE;
    xcb_atom_t netName = XCB_NONE;
    xcb_atom_t utf8 = XCB_NONE;
    xcb_atom_t netClose = XCB_NONE;
    xcb_atom_t supported = XCB_NONE;
    xcb_atom_t supportingCheck = XCB_NONE;
    xcb_atom_t wmState = XCB_NONE;
};

// A client window of the program as the X server has it.
struct Window {
    xcb_window_t id = XCB_NONE;
    long pid = 0;
    std::string title;
    int width = 0, height = 0;
};

struct Display {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = XCB_NONE;
    Atoms atoms;

    std::string title(xcb_window_t w) const { return windowTitle(c, w, atoms.netName, atoms.utf8); }

    // The mapped client windows (those with WM_PROTOCOLS), top-level or one
    // level down inside a window manager's frames.
    void clients(xcb_window_t parent, int depth, std::vector<Window> &out) const
    {
        for (const xcb_window_t w : viewableChildren(c, parent)) {
            if (property32(c, w, atoms.protocols, XCB_ATOM_ATOM).empty()) {
                if (depth < 2)
                    clients(w, depth + 1, out);
                continue;
            }
            Window found;
            found.id = w;
            found.pid = windowPid(c, w, atoms.pid);
            found.title = title(w);
            xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
            if (g) {
                found.width = g->width;
                found.height = g->height;
            }
            std::free(g);
            out.push_back(found);
        }
    }

    std::vector<Window> clients(long pid) const
    {
        std::vector<Window> all;
        clients(root, 0, all);
        if (pid)
            all.erase(std::remove_if(all.begin(), all.end(), [pid](const Window &w) { return w.pid != pid; }),
                      all.end());
        return all;
    }

    std::optional<Window> viewer(long pid) const
    {
        for (const Window &w : clients(pid))
            if (contains(w.title, ViewerTitle))
                return w;
        return std::nullopt;
    }

    // Mapped (viewable): not closed yet. A window that is gone is closed.
    bool mapped(xcb_window_t w) const
    {
        xcb_generic_error_t *error = nullptr;
        xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w),
                                                                               &error);
        const bool up = a && a->map_state != XCB_MAP_STATE_UNMAPPED;
        std::free(a);
        std::free(error);
        return up;
    }

    // The window manager's name when one runs that closes windows on
    // _NET_CLOSE_WINDOW; empty otherwise.
    std::string windowManager() const
    {
        const std::vector<uint32_t> check = property32(c, root, atoms.supportingCheck, XCB_ATOM_WINDOW);
        if (check.empty())
            return {};
        const std::vector<uint32_t> supported = property32(c, root, atoms.supported, XCB_ATOM_ATOM);
        if (std::find(supported.begin(), supported.end(), atoms.netClose) == supported.end())
            return {};
        const std::string name = title(check.front());
        return name.empty() ? "unnamed" : name;
    }

    void click(xcb_window_t w, int x, int y) const { xcbtools::click(c, root, w, x, y); }

    // What a window manager sends when its close button is clicked.
    void sendDelete(xcb_window_t w) const
    {
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = w;
        m.type = atoms.protocols;
        m.data.data32[0] = atoms.deleteWindow;
        m.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&m));
        xcb_flush(c);
    }

    // Asks the window manager to close the window (EWMH, source: a pager).
    void sendNetClose(xcb_window_t w) const
    {
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = w;
        m.type = atoms.netClose;
        m.data.data32[0] = XCB_CURRENT_TIME;
        m.data.data32[1] = 2;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char *>(&m));
        xcb_flush(c);
    }

    // A close as the run sends it: by the window manager (net) or directly.
    void close(xcb_window_t w, bool net) const
    {
        if (net)
            sendNetClose(w);
        else
            sendDelete(w);
    }

    // Closes the program's windows but those in `keep`; returns how many.
    int closeAllBut(long pid, std::initializer_list<xcb_window_t> keep, bool net) const
    {
        int closed = 0;
        for (const Window &w : clients(pid))
            if (std::find(keep.begin(), keep.end(), w.id) == keep.end()) {
                ++closed;
                close(w.id, net);
            }
        return closed;
    }

    // The whole screen as a binary PPM.
    void shot(const std::string &file) const
    {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr);
        if (!g)
            return;
        const int w = g->width, h = g->height;
        std::free(g);
        xcb_get_image_reply_t *image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, uint16_t(w), uint16_t(h), ~0u), nullptr);
        if (!image)
            return;
        const uint8_t *data = xcb_get_image_data(image);
        const int length = xcb_get_image_data_length(image);
        FILE *f = std::fopen(file.c_str(), "wb");
        if (f && length >= w * h * 4) {
            std::fprintf(f, "P6\n%d %d\n255\n", w, h);
            for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(w) * h; ++i) {
                const uint8_t rgb[3] = {data[i * 4 + 2], data[i * 4 + 1], data[i * 4]};
                std::fwrite(rgb, 1, 3, f);
            }
        }
        if (f)
            std::fclose(f);
        std::free(image);
    }
};

// The program's resident memory in kB, or -1.
long rssKb(long pid)
{
    if (!pid)
        return -1;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

// Connects to the display and looks up what the run needs: its atoms and the
// XTEST extension. False, said on standard error, without them.
bool connect(Display &d)
{
    d.c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(d.c)) {
        std::fprintf(stderr, "viewercycle: cannot connect to the display \"%s\"\n", qgetenv("DISPLAY").constData());
        return false;
    }
    d.root = xcb_setup_roots_iterator(xcb_get_setup(d.c)).data->root;
    Atoms &a = d.atoms;
    a.protocols = intern(d.c, "WM_PROTOCOLS");
    a.deleteWindow = intern(d.c, "WM_DELETE_WINDOW");
    a.pid = intern(d.c, "_NET_WM_PID");
    a.netName = intern(d.c, "_NET_WM_NAME");
    a.utf8 = intern(d.c, "UTF8_STRING");
    a.netClose = intern(d.c, "_NET_CLOSE_WINDOW");
    a.supported = intern(d.c, "_NET_SUPPORTED");
    a.supportingCheck = intern(d.c, "_NET_SUPPORTING_WM_CHECK");
    const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(d.c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        std::fprintf(stderr, "viewercycle: the X server has no XTEST extension\n");
        return false;
    }
    return true;
}

// The main window: the program's largest window that is not a viewer, waited
// for up to --wait seconds.
std::optional<Window> findMainWindow(const Display &d, const Options &o)
{
    std::optional<Window> main;
    for (const double until = nowMs() + o.wait * 1000; !main;) {
        for (const Window &w : d.clients(o.pid)) {
            if (contains(w.title, ViewerTitle) || (!o.pid && !contains(w.title, MainTitle)))
                continue;
            if (!main || long(w.width) * w.height > long(main->width) * main->height)
                main = w;
        }
        if (main || nowMs() >= until || xcb_connection_has_error(d.c))
            break;
        sleepMs(100);
    }
    return main;
}

// The cycles of one run and what they measured; each cycle prints its line.
class Cycles
{
public:
    enum class Outcome { Next, DisplayLost, Stuck };

    // The members are initialised in their order: pid, atX and net from
    // the ones before them.
    Cycles(const Display &display, const Options &options, const Window &mainWindow)
        : d(display), o(options), main(mainWindow), pid(o.pid ? o.pid : main.pid),
          atX(o.atX + (o.centred > 0 ? std::max(0, (main.width - o.centred) / 2) : 0)), wm(d.windowManager()),
          net(o.close == CloseMode::Net || (o.close == CloseMode::Auto && !wm.empty()))
    {
    }

    void printStart() const
    {
        std::printf("viewercycle: main window 0x%x (pid %ld, \"%s\"); window manager: %s; click at %d,%d; %d "
                    "cycles, every %g s, closed %g s after opening by %s, lost after %g s\n",
                    main.id, pid, main.title.c_str(), wm.empty() ? "none" : wm.c_str(), atX, o.atY, o.cycles, o.period,
                    o.hold, net ? "_NET_CLOSE_WINDOW (the window manager's close)" : "WM_DELETE_WINDOW", o.closeWait);
    }

    // Cycle `cycle`, begun at its time from `start`.
    Outcome run(int cycle, double start)
    {
        sleepMs(start + (cycle - 1) * o.period * 1000 - nowMs());
        if (xcb_connection_has_error(d.c)) {
            std::fprintf(stderr, "viewercycle: the display connection was lost\n");
            return Outcome::DisplayLost;
        }
        const long rss = rssKb(pid);
        if (rssFirst < 0)
            rssFirst = rss;
        rssLast = rss;
        std::printf("cycle %d at %.1f s: RSS %ld kB; ", cycle, (nowMs() - start) / 1000, rss);
        if (const std::optional<Window> open = d.viewer(pid))
            std::printf("a viewer is open before the click (0x%x); ", open->id);
        answerOpenWindows();
        const double clicked = nowMs();
        const std::optional<Window> viewer = clickForViewer(clicked);
        if (!viewer) {
            ++notOpened;
            std::printf("the viewer did not appear within %g s\n", o.openWait);
            return Outcome::Next;
        }
        std::printf("opened in %.0f ms; ", nowMs() - clicked);
        sleepMs(clicked + o.hold * 1000 - nowMs());
        tellWindowsOver(*viewer);
        return closeViewer(*viewer, cycle);
    }

    bool stuckRun() const { return stuck; }

    void printResult() const
    {
        const int cycles = done + notOpened + (stuck ? 1 : 0);
        std::printf("result: closes lost: %d of %d (%d with a window over the viewer); not opened: %d; longest close "
                    "%.0f ms; RSS first %ld kB, last %ld kB\n",
                    lost, cycles - notOpened, covered, notOpened, longestClose, rssFirst, rssLast);
    }

private:
    // Messages and popups of the program left open (a notice of the event
    // writer's, an alarm) take the main window's clicks: they are answered
    // first, as the operator would answer them.
    void answerOpenWindows() const
    {
        const int answered = d.closeAllBut(pid, {main.id}, net);
        if (answered) {
            std::printf("%d window%s closed before the click; ", answered, answered == 1 ? "" : "s");
            sleepMs(300);
        }
    }

    // The click on the print button, then the viewer once it appears (at
    // most --open-wait seconds after `clicked`).
    std::optional<Window> clickForViewer(double clicked) const
    {
        d.click(main.id, atX, o.atY);
        std::optional<Window> viewer;
        while (!(viewer = d.viewer(pid)) && nowMs() - clicked < o.openWait * 1000)
            sleepMs(10);
        return viewer;
    }

    // Windows of the program over the viewer when it is closed (a message, a
    // popup): the close must get through them.
    void tellWindowsOver(const Window &viewer)
    {
        std::string over;
        int overCount = 0;
        for (const Window &w : d.clients(pid))
            if (w.id != main.id && w.id != viewer.id) {
                ++overCount;
                over += " \"" + w.title + "\"";
            }
        covered += overCount ? 1 : 0;
        if (overCount)
            std::printf("%d window%s over it (%s); ", overCount, overCount == 1 ? "" : "s", over.c_str() + 1);
    }

    // The close, sent again up to --retries times; the run is stuck when the
    // viewer is still open after them.
    Outcome closeViewer(const Window &viewer, int cycle)
    {
        int sent = 0;
        double closedIn = -1;
        for (; sent <= o.retries && closedIn < 0; ++sent) {
            if (sent > 0) {
                // As an operator would go on: the windows over the viewer
                // are closed first, then the viewer again.
                d.closeAllBut(pid, {main.id, viewer.id}, net);
                sleepMs(300);
            }
            closedIn = sendClose(viewer);
            if (closedIn >= 0)
                break;
            if (sent == 0)
                tellLost(cycle);
        }
        if (closedIn < 0) {
            stuck = true;
            std::printf("still open after %d closes: the run ends\n", sent);
            return Outcome::Stuck;
        }
        ++done;
        longestClose = std::max(longestClose, closedIn);
        std::printf("closed by close %d in %.0f ms\n", sent + 1, closedIn);
        return Outcome::Next;
    }

    // One close: the milliseconds the viewer took to go, or -1 when it is
    // still mapped after --close-wait seconds.
    double sendClose(const Window &viewer) const
    {
        const double asked = nowMs();
        d.close(viewer.id, net);
        while (nowMs() - asked < o.closeWait * 1000) {
            if (!d.mapped(viewer.id))
                return nowMs() - asked;
            sleepMs(5);
        }
        return -1;
    }

    void tellLost(int cycle)
    {
        ++lost;
        std::printf("close LOST (still mapped %g s later; windows of the program then:", o.closeWait);
        for (const Window &w : d.clients(pid))
            std::printf(" 0x%x \"%s\" %dx%d;", w.id, w.title.c_str(), w.width, w.height);
        std::printf(") ");
        if (!o.shots.empty())
            d.shot(o.shots + "-" + std::to_string(cycle) + ".ppm");
    }

    const Display &d;
    const Options &o;
    const Window main;
    const long pid;
    const int atX;
    const std::string wm;
    const bool net;
    int lost = 0, notOpened = 0, done = 0, covered = 0;
    double longestClose = 0;
    long rssFirst = -1, rssLast = -1;
    bool stuck = false;
};

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Display d;
    if (!connect(d))
        return 1;
    const std::optional<Window> main = findMainWindow(d, o);
    if (!main) {
        std::fprintf(stderr, "viewercycle: no window of the program (pid %ld) found\n", o.pid);
        return 1;
    }
    Cycles cycles(d, o, *main);
    cycles.printStart();
    const double start = nowMs();
    for (int cycle = 1; cycle <= o.cycles; ++cycle) {
        const Cycles::Outcome outcome = cycles.run(cycle, start);
        if (outcome == Cycles::Outcome::DisplayLost)
            return 1;
        if (outcome == Cycles::Outcome::Stuck)
            break;
    }
    cycles.printResult();
    xcb_disconnect(d.c);
    return cycles.stuckRun() ? 1 : 0;
}
