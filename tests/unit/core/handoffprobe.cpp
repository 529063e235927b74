// A program whose worker thread hands a run of calls to its main thread, for
// the queued-call test to run under ThreadSanitizer:
//
//   handoff_probe handed    # each call reads what the worker wrote before its post
//   handoff_probe raced     # the worker also writes, after each post, what the calls read: a race
//   handoff_probe unhanded  # as "handed", posted by Qt's own queued call, not zelto::postTo
//
// Prints "done" when every call has run and the worker has ended.

#include "core/queuedcall.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int Calls = 200;

// Written by the worker after each post in the "raced" mode, read by each call.
struct Shared {
    int lastPosted = 0;
};

void readOnTheMainThread(const Shared &shared, const int &made, int &ran)
{
    if (shared.lastPosted < 0 || made != ran)
        std::puts("out of order");
    ++ran;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "handed" && mode != "raced" && mode != "unhanded") {
        std::fputs("Uso: handoff_probe handed | raced | unhanded\n", stderr);
        return 2;
    }
    QObject receiver;
    Shared shared;
    int ran = 0;
    std::thread worker([&] {
        for (int i = 0; i < Calls; ++i) {
            // Made here, read there: only the hand-off orders the two.
            auto made = std::make_shared<int>(i);
            auto call = [&shared, &ran, made] { readOnTheMainThread(shared, *made, ran); };
            if (mode == "unhanded")
                QMetaObject::invokeMethod(&receiver, call, Qt::QueuedConnection);
            else
                zelto::postTo(&receiver, call);
            if (mode == "raced")
                shared.lastPosted = i;
        }
    });
    // The posted calls are taken from Qt's queue as they come, without the
    // event loop's wake-up: the sanitizer sees the dispatcher's read of its
    // wake-up descriptor as ordering the two threads, which would hide the
    // very hand-off this probe shows (as often as the main thread sleeps
    // between two posts).
    while (ran < Calls) {
        QCoreApplication::sendPostedEvents(&receiver);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.join();
    std::puts("done");
    return 0;
}
