#pragma once

// What another program, or the system, may do to a path between the
// program's look at it and its open: a program that links this piece has
// its every open(2) pass through it (it defines the function for the whole
// program), and the next open of the one path set runs an action just
// before the system's own, or is refused in the system's place.

#include <QString>

#include <functional>

namespace zelto::test {

// Runs `action` just before the next open of `path` (as the program names
// it), for as long as the object lives; whether that open came.
class BeforeOpen
{
public:
    BeforeOpen(const QString &path, std::function<void()> action);
    ~BeforeOpen();
    BeforeOpen(const BeforeOpen &) = delete;
    BeforeOpen &operator=(const BeforeOpen &) = delete;

    bool fired() const;
};

// Refuses the next open of `path` with `error` (an errno, such as EACCES),
// as the system refuses an open, for as long as the object lives: a refusal
// that the superuser, whom no permission stops, meets too.
class RefusedOpen
{
public:
    RefusedOpen(const QString &path, int error);
    ~RefusedOpen();
    RefusedOpen(const RefusedOpen &) = delete;
    RefusedOpen &operator=(const RefusedOpen &) = delete;

    bool fired() const;
};

} // namespace zelto::test
