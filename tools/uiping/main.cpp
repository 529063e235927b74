// uiping: how long a program's window takes to answer the window manager's
// ping (_NET_WM_PING), measured from outside the program.
//
//   build/bin/uiping [--pid PID] [--class TEXT] [--title TEXT] [--seconds N]
//                    [--interval MS] [--threshold MS] [--wait S] [--no-control]
//                    [--samples FILE]
//   build/bin/uiping [--pid PID] [--class TEXT] [--title TEXT] [--wait S] --click X,Y
//
// It finds the program's top-level window on the X display named by DISPLAY
// (mapped, taking part in the ping protocol, matching every filter given:
// the process id the window carries in _NET_WM_PID, a part of its WM_CLASS,
// a part of its title; the largest one when several match, waiting up to
// --wait seconds, default 10, for one to appear), then sends it a ping every
// --interval ms (default 5) for --seconds (default 30) and times each answer.
// Qt's xcb platform answers a ping on the window's own thread, when its event
// loop takes the X events in, so an answer comes late by as long as that
// thread is kept from its event loop (a long tick, a long repaint).
//
// A control window is pinged in the same loop: a tiny X client in a process
// of its own (forked at start) that only answers pings. Where the program's
// answer and the control's come late together, the machine or the X server
// was held up, not the program.
//
// The report gives for each window the pings sent and answered, the answers
// over --threshold ms (default 16, a frame at 60 Hz), the longest answer and
// percentiles; the same ("own") for the window's answers to the pings the
// control answered within 2 ms, the program's own delays with the machine's
// left out; and lists the answers over the threshold with the time of their
// ping (seconds from the first ping) and the control's answer to the ping
// sent with it. Its last line is
//   result: window over 16 ms: N, longest X ms; control over 16 ms: N, longest X ms
// With --samples every ping is written to FILE, a line each: the time of the
// ping in ms from the first one, the window's answer time and the control's
// (-1 when not answered), after a first line with the first ping's time on
// the system's monotonic clock (to match with a profile taken meanwhile,
// e.g. perf record -k CLOCK_MONOTONIC).
// Exit status: 0 measured, 1 no window found or the display was lost,
// 2 a mistake in the command line.
//
// With --click it measures nothing: it clicks the window at X,Y (pixels from
// its top-left corner) as an operator would, through the X server's XTEST
// extension (the pointer moved there, button 1 pressed and released), and
// waits up to --wait seconds for another window of the same process to be
// mapped (a dialog the click opens). Its last line is
//   clicked: window 0x... ("title") appeared
// or, with exit status 1, that none did.
//
// It is a measuring tool for benchmarks (bench_ui_stall --outside runs it
// against the program); it works on any X server, Xvfb included.

#include "commandline.h"
#include "xcbtools.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace xcbtools;

constexpr const char *ControlClass = "uiping-control";
// A control answer this quick says the machine and the X server were not
// held up at that ping.
constexpr double QuickControlMs = 2;

struct Options {
    long pid = 0;
    std::string windowClass;
    std::string title;
    double seconds = 30;
    double intervalMs = 5;
    double thresholdMs = 16;
    double waitSeconds = 10;
    bool control = true;
    std::string samples;
    bool click = false;
    int clickX = 0, clickY = 0;
};

Options parse(int argc, char **argv)
{
    toolargs::CommandLine line(
        "usage: uiping [--pid PID] [--class TEXT] [--title TEXT] [--seconds N] [--interval MS] "
        "[--threshold MS] [--wait S] [--no-control] [--samples FILE]\n"
        "       uiping [--pid PID] [--class TEXT] [--title TEXT] [--wait S] --click X,Y",
        {"pid", "class", "title", "seconds", "interval", "threshold", "wait", "samples", "click"}, {"no-control"});
    line.read(argc, argv);
    Options o;
    using toolargs::Sign;
    o.pid = static_cast<long>(line.number("pid", 0));
    o.windowClass = line.text("class").toStdString();
    o.title = line.text("title").toStdString();
    o.seconds = line.number("seconds", o.seconds, Sign::Positive);
    o.intervalMs = line.number("interval", o.intervalMs);
    if (o.intervalMs < 0.5)
        line.refuse("interval", QStringLiteral("um número a partir de 0.5"));
    o.thresholdMs = line.number("threshold", o.thresholdMs, Sign::Positive);
    o.waitSeconds = line.number("wait", o.waitSeconds, Sign::NotNegative);
    o.control = !line.isSet("no-control");
    o.samples = line.text("samples").toStdString();
    o.click = line.isSet("click");
    std::tie(o.clickX, o.clickY) = line.pair("click", {0, 0});
    return o;
}

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Atoms {
    xcb_atom_t protocols = XCB_NONE;
    xcb_atom_t ping = XCB_NONE;
    xcb_atom_t pid = XCB_NONE;
    xcb_atom_t netName = XCB_NONE;
    xcb_atom_t utf8 = XCB_NONE;
};

Atoms internAtoms(xcb_connection_t *c)
{
    Atoms a;
    a.protocols = intern(c, "WM_PROTOCOLS");
    a.ping = intern(c, "_NET_WM_PING");
    a.pid = intern(c, "_NET_WM_PID");
    a.netName = intern(c, "_NET_WM_NAME");
    a.utf8 = intern(c, "UTF8_STRING");
    return a;
}

struct Found {
    xcb_window_t window = XCB_NONE;
    long pid = 0;
    std::string title;
    long area = -1;
};

// The mapped top-level windows that answer pings and match the filters (a
// window manager's frames are looked through, one level down).
void search(xcb_connection_t *c, const Atoms &atoms, xcb_window_t parent, int depth, long pid,
            const std::string &windowClass, const std::string &title, Found &best, std::vector<Found> *all = nullptr)
{
    for (const xcb_window_t w : viewableChildren(c, parent)) {
        const std::vector<uint32_t> protocols = property32(c, w, atoms.protocols, XCB_ATOM_ATOM);
        if (std::find(protocols.begin(), protocols.end(), atoms.ping) == protocols.end()) {
            if (depth == 0)
                search(c, atoms, w, depth + 1, pid, windowClass, title, best, all);
            continue;
        }
        const long ownPid = windowPid(c, w, atoms.pid);
        if (pid && ownPid != pid)
            continue;
        std::string wmClass = property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        std::replace(wmClass.begin(), wmClass.end(), '\0', ' ');
        if (!windowClass.empty() && !contains(wmClass, windowClass))
            continue;
        const std::string name = windowTitle(c, w, atoms.netName, atoms.utf8);
        if (!title.empty() && !contains(name, title))
            continue;
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        const long area = g ? long(g->width) * g->height : 0;
        std::free(g);
        if (area > best.area)
            best = {w, ownPid, name, area};
        if (all)
            all->push_back({w, ownPid, name, area});
    }
}

std::optional<Found> findWindow(xcb_connection_t *c, const Atoms &atoms, xcb_window_t root, long pid,
                                const std::string &windowClass, const std::string &title, double waitMs)
{
    const double until = nowMs() + waitMs;
    for (;;) {
        Found best;
        search(c, atoms, root, 0, pid, windowClass, title, best);
        if (best.window != XCB_NONE)
            return best;
        if (nowMs() >= until || xcb_connection_has_error(c))
            return std::nullopt;
        usleep(50'000);
    }
}

// The answer to a ping, as a window manager expects it and as Qt gives it:
// the message sent back to the root window.
void answer(xcb_connection_t *c, xcb_window_t root, const xcb_client_message_event_t &ping)
{
    xcb_client_message_event_t reply = ping;
    reply.response_type = XCB_CLIENT_MESSAGE;
    reply.window = root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&reply));
    xcb_flush(c);
}

// --click: clicks `target` at (x, y) of its own and waits for another
// window of its process to be mapped.
int clickAndWait(xcb_connection_t *c, const Atoms &atoms, xcb_window_t root, const Found &target, int x, int y,
                 double waitMs)
{
    const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        std::fprintf(stderr, "uiping: the X server has no XTEST extension\n");
        return 1;
    }
    std::vector<Found> before;
    Found ignored;
    search(c, atoms, root, 0, target.pid, {}, {}, ignored, &before);
    if (!click(c, root, target.window, x, y)) {
        std::fprintf(stderr, "uiping: the window's position was not found\n");
        return 1;
    }
    const double until = nowMs() + waitMs;
    for (;;) {
        std::vector<Found> now;
        search(c, atoms, root, 0, target.pid, {}, {}, ignored, &now);
        for (const Found &f : now) {
            const bool known = std::any_of(before.begin(), before.end(),
                                           [&f](const Found &b) { return b.window == f.window; });
            if (!known) {
                std::printf("clicked: window 0x%x (\"%s\") appeared\n", f.window, f.title.c_str());
                return 0;
            }
        }
        if (nowMs() >= until || xcb_connection_has_error(c))
            break;
        usleep(50'000);
    }
    std::printf("clicked at %d,%d of window 0x%x: no other window of the process appeared\n", x, y, target.window);
    return 1;
}

// The control window's process: a small window that answers pings until its
// parent ends it (or ends).
[[noreturn]] void runControl()
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        _exit(1);
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const Atoms atoms = internAtoms(c);
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const char wmClass[] = "uiping-control\0uiping-control";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    const char name[] = "uiping control";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof name - 1, name);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atoms.protocols, XCB_ATOM_ATOM, 32, 1, &atoms.ping);
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atoms.pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    xcb_flush(c);
    while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(event);
            if (message->type == atoms.protocols && message->data.data32[0] == atoms.ping
                && message->window != screen->root)
                answer(c, screen->root, *message);
        }
        std::free(event);
    }
    _exit(0);
}

struct Summary {
    size_t answered = 0;
    long over = 0;
    double longest = 0;
};

Summary summarise(const char *name, const std::vector<double> &answers, double threshold)
{
    std::vector<double> sorted;
    for (const double a : answers)
        if (a >= 0)
            sorted.push_back(a);
    std::sort(sorted.begin(), sorted.end());
    Summary s;
    s.answered = sorted.size();
    s.over = long(std::count_if(sorted.begin(), sorted.end(), [threshold](double a) { return a > threshold; }));
    s.longest = sorted.empty() ? 0 : sorted.back();
    auto pct = [&sorted](double p) {
        return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())))];
    };
    std::printf("%-8s %zu pings, %zu answered, %ld over %g ms, longest %.2f ms; median %.2f ms, 90%% %.2f ms, "
                "99%% %.2f ms, 99.9%% %.2f ms\n",
                name, answers.size(), s.answered, s.over, threshold, s.longest, pct(50), pct(90), pct(99), pct(99.9));
    return s;
}

// The forked control client's process id (0: none).
pid_t startControl()
{
    const pid_t controlPid = fork();
    if (controlPid == 0)
        runControl();
    if (controlPid < 0)
        std::perror("uiping: fork");
    return controlPid;
}

void endControl(pid_t &controlPid)
{
    if (controlPid > 0) {
        kill(controlPid, SIGTERM);
        waitpid(controlPid, nullptr, 0);
        controlPid = 0;
    }
}

// The display, its root window taking the answers, and the atoms.
struct Display {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = XCB_NONE;
    Atoms atoms;
};

// Answers come to the root window with the structure mask.
std::optional<Display> connectDisplay()
{
    Display d;
    d.c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(d.c)) {
        std::fprintf(stderr, "uiping: cannot connect to the display \"%s\"\n", qgetenv("DISPLAY").constData());
        return std::nullopt;
    }
    d.root = xcb_setup_roots_iterator(xcb_get_setup(d.c)).data->root;
    d.atoms = internAtoms(d.c);
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(d.c, d.root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(d.c);
    return d;
}

// Ping number n goes to both windows at sent[n]; data32[1] carries n. An
// answer not (yet) come is -1.
struct Pings {
    double start = 0; // the first ping's time
    std::vector<double> sent;
    std::vector<double> windowAnswers, controlAnswers;
};

void sendPing(const Display &d, xcb_window_t w, uint32_t n)
{
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = d.atoms.protocols;
    message.data.data32[0] = d.atoms.ping;
    message.data.data32[1] = n;
    message.data.data32[2] = w;
    xcb_send_event(d.c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
}

// The pinger: the target window and the control's, pinged together.
class Pinger
{
public:
    Pinger(const Display &d, const Options &o, const Found &target, const std::optional<Found> &control)
        : m_d(d), m_o(o), m_target(target), m_control(control)
    {
        const size_t expected = size_t(o.seconds * 1000 / o.intervalMs) + 2;
        m_pings.sent.reserve(expected);
        m_pings.windowAnswers.reserve(expected);
        m_pings.controlAnswers.reserve(expected);
    }

    // Pings for --seconds, then waits a little for the last answers; false
    // when the display was lost.
    bool run();
    const Pings &pings() const { return m_pings; }

private:
    void take(const xcb_generic_event_t *event);
    void pingBoth(double now);
    bool waiting() const;

    const Display &m_d;
    const Options &m_o;
    const Found &m_target;
    const std::optional<Found> &m_control;
    Pings m_pings;
};

void Pinger::take(const xcb_generic_event_t *event)
{
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return;
    const auto *m = reinterpret_cast<const xcb_client_message_event_t *>(event);
    if (m->type != m_d.atoms.protocols || m->data.data32[0] != m_d.atoms.ping || m->window != m_d.root)
        return;
    const uint32_t n = m->data.data32[1];
    if (n >= m_pings.sent.size())
        return;
    const double latency = nowMs() - m_pings.sent[n];
    if (m->data.data32[2] == m_target.window)
        m_pings.windowAnswers[n] = latency;
    else if (m_control && m->data.data32[2] == m_control->window)
        m_pings.controlAnswers[n] = latency;
}

void Pinger::pingBoth(double now)
{
    const uint32_t n = uint32_t(m_pings.sent.size());
    m_pings.sent.push_back(now);
    m_pings.windowAnswers.push_back(-1);
    m_pings.controlAnswers.push_back(-1);
    sendPing(m_d, m_target.window, n);
    if (m_control)
        sendPing(m_d, m_control->window, n);
    xcb_flush(m_d.c);
}

bool Pinger::waiting() const
{
    const auto unanswered = [](const std::vector<double> &answers) {
        return std::any_of(answers.begin(), answers.end(), [](double a) { return a < 0; });
    };
    return unanswered(m_pings.windowAnswers) || (m_control && unanswered(m_pings.controlAnswers));
}

bool Pinger::run()
{
    const double start = m_pings.start = nowMs();
    const double end = start + m_o.seconds * 1000;
    const double grace = 2000; // for the last answers
    double next = start;
    int fd = xcb_get_file_descriptor(m_d.c);
    for (;;) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_d.c)) {
            take(event);
            std::free(event);
        }
        if (xcb_connection_has_error(m_d.c)) {
            std::fprintf(stderr, "uiping: the display connection was lost\n");
            return false;
        }
        const double now = nowMs();
        if (now < end && now >= next) {
            pingBoth(now);
            next += m_o.intervalMs;
            if (next < now)
                next = now + m_o.intervalMs; // this process was held up: no burst to catch up
            continue;
        }
        if (now >= end && (!waiting() || now >= end + grace))
            break;
        const double until = now < end ? next : end + grace;
        pollfd p{fd, POLLIN, 0};
        const int timeout = std::max(0, int(until - now + 0.999));
        if (poll(&p, 1, std::min(timeout, 100)) < 0 && errno != EINTR) {
            std::perror("uiping: poll");
            break;
        }
    }
    return true;
}

void writeSamples(const std::string &path, const Pings &pings)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        return;
    }
    std::fprintf(f, "# first ping at %.3f ms of CLOCK_MONOTONIC; ping time, window, control (ms)\n", pings.start);
    for (size_t n = 0; n < pings.sent.size(); ++n)
        std::fprintf(f, "%.3f %.3f %.3f\n", pings.sent[n] - pings.start, pings.windowAnswers[n],
                     pings.controlAnswers[n]);
    std::fclose(f);
}

// The window's answers to the pings the control answered at once: what is
// left is the program's own, not the machine's.
void summariseOwn(const Pings &pings, double threshold)
{
    std::vector<double> own;
    for (size_t n = 0; n < pings.sent.size(); ++n)
        own.push_back(pings.controlAnswers[n] >= 0 && pings.controlAnswers[n] < QuickControlMs ? pings.windowAnswers[n]
                                                                                               : -2);
    own.erase(std::remove(own.begin(), own.end(), -2.0), own.end());
    std::printf("own:     the window's answers to the pings the control answered within %g ms:\n", QuickControlMs);
    summarise("own:", own, threshold);
}

// The answers over the threshold (and those never come), a hundred at most.
void listLateAnswers(const Pings &pings, double threshold, bool control)
{
    std::printf("answers over %g ms (time of the ping from the first one: window%s):", threshold,
                control ? ", control" : "");
    int listed = 0;
    for (size_t n = 0; n < pings.sent.size(); ++n) {
        const double a = pings.windowAnswers[n];
        if (!(a > threshold || (a < 0)))
            continue;
        if (++listed > 100) {
            std::printf(" ...");
            break;
        }
        std::printf(" %.3f s: ", (pings.sent[n] - pings.start) / 1000);
        if (a < 0)
            std::printf("none");
        else
            std::printf("%.1f ms", a);
        if (control)
            std::printf(pings.controlAnswers[n] < 0 ? ", none" : ", %.1f ms", pings.controlAnswers[n]);
        std::printf(";");
    }
    std::printf("%s\n", listed ? "" : " none");
}

void printReport(const Options &o, const Pings &pings, bool control)
{
    const Summary w = summarise("window:", pings.windowAnswers, o.thresholdMs);
    Summary k;
    if (control) {
        k = summarise("control:", pings.controlAnswers, o.thresholdMs);
        summariseOwn(pings, o.thresholdMs);
    }
    listLateAnswers(pings, o.thresholdMs, control);
    std::printf("result: window over %g ms: %ld, longest %.2f ms", o.thresholdMs, w.over, w.longest);
    if (control)
        std::printf("; control over %g ms: %ld, longest %.2f ms", o.thresholdMs, k.over, k.longest);
    std::printf("\n");
}

// Finds the target window, then clicks it (--click) or pings it and the
// control window; the exit status.
int measure(const Options &o, const Display &d, pid_t &controlPid)
{
    const std::optional<Found> target = findWindow(d.c, d.atoms, d.root, o.pid, o.windowClass, o.title,
                                                   o.waitSeconds * 1000);
    if (!target) {
        std::fprintf(stderr, "uiping: no mapped window answering pings matches (pid %ld, class \"%s\", title \"%s\")\n",
                     o.pid, o.windowClass.c_str(), o.title.c_str());
        return 1;
    }
    if (o.click)
        return clickAndWait(d.c, d.atoms, d.root, *target, o.clickX, o.clickY, o.waitSeconds * 1000);
    std::optional<Found> control;
    if (o.control) {
        control = findWindow(d.c, d.atoms, d.root, controlPid, ControlClass, {}, 5000);
        if (!control) {
            std::fprintf(stderr, "uiping: the control window did not appear\n");
            return 1;
        }
    }
    std::printf("uiping: window 0x%x (pid %ld, \"%s\")%s; a ping every %g ms for %g s\n", target->window, target->pid,
                target->title.c_str(), control ? ", and a control window" : "", o.intervalMs, o.seconds);
    Pinger pinger(d, o, *target, control);
    if (!pinger.run())
        return 1;
    endControl(controlPid);
    xcb_disconnect(d.c);
    if (!o.samples.empty())
        writeSamples(o.samples, pinger.pings());
    printReport(o, pinger.pings(), control.has_value());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The control client is forked before this process connects to the display.
    pid_t controlPid = 0;
    if (o.control && !o.click) {
        controlPid = startControl();
        if (controlPid < 0)
            return 1;
    }
    const std::optional<Display> display = connectDisplay();
    if (!display) {
        endControl(controlPid);
        return 1;
    }
    const int status = measure(o, *display, controlPid);
    if (o.click)
        xcb_disconnect(display->c);
    endControl(controlPid);
    return status;
}
