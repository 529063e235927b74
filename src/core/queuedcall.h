#pragma once

// A call handed from one thread to another through Qt's event queue.

#include <QMetaObject>
#include <QObject>

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define ZELTO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELTO_THREAD_SANITIZER 1
#endif
#endif

#ifdef ZELTO_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace zelto {

namespace detail {

// The posted call, as Qt holds it in its queued event. Qt passes the event
// on under a lock of its own, inside libraries that ThreadSanitizer does not
// see, so the sanitizer would take the posting thread's writes (what the
// call captured, the event itself) and the receiving thread's reads of them
// as unsynchronised. Each move into a new place releases there (the last
// one fills the queued event), and the call and the destruction acquire
// there first: exactly the order Qt's lock gives, and nothing more, so a
// race inside the call (state shared with the posting thread after the
// post) is still reported.
template <typename Call>
class HandedCall
{
public:
    explicit HandedCall(Call call) : m_call(std::move(call)) { handedOver(); }
    HandedCall(HandedCall &&other) noexcept(std::is_nothrow_move_constructible_v<Call>)
        : m_call(std::move(other.m_call))
    {
        handedOver();
    }
    HandedCall(const HandedCall &) = delete;
    HandedCall &operator=(const HandedCall &) = delete;
    HandedCall &operator=(HandedCall &&) = delete;
    ~HandedCall() { takenOver(); }

    void operator()()
    {
        takenOver();
        m_call();
    }

private:
    void handedOver()
    {
#ifdef ZELTO_THREAD_SANITIZER
        __tsan_release(this);
#endif
    }
    void takenOver()
    {
#ifdef ZELTO_THREAD_SANITIZER
        __tsan_acquire(this);
#endif
    }

    Call m_call;
};

} // namespace detail

// Calls `call` later on `context`'s thread, from its event loop (a queued
// call); it is dropped when `context` is destroyed first. What the
// posting thread did before the post happens before the call and before
// the destruction of what it holds, also as ThreadSanitizer sees it. Every
// call handed to another thread goes through here.
template <typename Call>
void postTo(QObject *context, Call call)
{
    QMetaObject::invokeMethod(context, detail::HandedCall<Call>(std::move(call)), Qt::QueuedConnection);
}

} // namespace zelto
