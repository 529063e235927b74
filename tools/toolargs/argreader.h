#pragma once

// How the tools that act on the program from outside (uiping, viewercycle)
// read their command lines: option after option, each option's value the
// argument after it. A mistake (a value missing, a number that is not one)
// calls the tool's usage(), which writes its usage line and ends the tool
// with status 2; it never returns.

#include <cstdlib>
#include <string>

namespace toolargs {

class ArgReader
{
public:
    using Usage = void (*)();

    ArgReader(int argc, char **argv, Usage usage) : m_argc(argc), m_argv(argv), m_usage(usage) {}

    // Moves to the next argument; false when none is left.
    bool next() { return ++m_at < m_argc; }
    // The argument moved to last: the option.
    std::string option() const { return m_argv[m_at]; }
    // The option's value: the argument after it, which is then passed over.
    std::string value()
    {
        if (m_at + 1 >= m_argc)
            fail();
        return m_argv[++m_at];
    }
    // The option's value as a number, as strtod reads it: the whole of it,
    // never empty.
    double number()
    {
        const std::string v = value();
        char *end = nullptr;
        const double d = std::strtod(v.c_str(), &end);
        if (v.empty() || *end)
            fail();
        return d;
    }

private:
    [[noreturn]] void fail() const
    {
        m_usage();
        std::abort(); // usage() ends the tool
    }

    int m_argc;
    char **m_argv;
    Usage m_usage;
    int m_at = 0;
};

} // namespace toolargs
