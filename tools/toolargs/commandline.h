#pragma once

// How the tools read their command lines: QCommandLineParser, with the
// options each tool names, each `--name VALUE` (or `--name=VALUE`) or a
// flag `--name` alone, read as texts, whole numbers, numbers or pairs
// "X,Y". A mistake (an option the tool does not take, a value missing, a
// number that is not one, an argument of no option where the tool takes
// none) writes the tool's usage lines to standard error and ends the tool
// with status 2. No QCoreApplication is needed.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace toolargs {

class CommandLine
{
public:
    // `usage`: the lines written on a mistake; `values`: the options that
    // take a value; `flags`: those that stand alone (names without "--").
    CommandLine(const char *usage, std::initializer_list<const char *> values,
                std::initializer_list<const char *> flags = {})
        : m_usage(usage)
    {
        for (const char *name : values)
            m_parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
        for (const char *name : flags)
            m_parser.addOption(QCommandLineOption(QString::fromLatin1(name)));
    }

    // Reads `arguments` (the program's name first). Arguments of no option
    // are a mistake unless `positional` (then positionalArguments()).
    void read(const QStringList &arguments, bool positional = false)
    {
        if (!m_parser.parse(arguments) || (!positional && !m_parser.positionalArguments().isEmpty()))
            fail();
    }
    void read(int argc, char **argv, bool positional = false)
    {
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        read(arguments, positional);
    }

    bool isSet(const char *name) const { return m_parser.isSet(QString::fromLatin1(name)); }
    // The option's last value; `fallback` where it is not given.
    QString text(const char *name, const QString &fallback = {}) const
    {
        return isSet(name) ? m_parser.value(QString::fromLatin1(name)) : fallback;
    }
    // The value as a whole number, the whole of it; `fallback` where it is
    // not given.
    int integer(const char *name, int fallback) const
    {
        return converted(name, fallback, [](const QString &value, bool *ok) { return value.toInt(ok); });
    }
    // The value as a number, the whole of it.
    double number(const char *name, double fallback) const
    {
        return converted(name, fallback, [](const QString &value, bool *ok) { return value.toDouble(ok); });
    }
    // The value as two whole numbers "X,Y".
    std::pair<int, int> pair(const char *name, std::pair<int, int> fallback) const
    {
        if (!isSet(name))
            return fallback;
        const QStringList parts = text(name).split(QLatin1Char(','));
        bool okX = false;
        bool okY = false;
        const std::pair<int, int> xy{parts.value(0).toInt(&okX), parts.value(1).toInt(&okY)};
        if (parts.size() != 2 || !okX || !okY)
            fail();
        return xy;
    }
    QStringList positionalArguments() const { return m_parser.positionalArguments(); }

    // Writes the usage lines and ends the tool with status 2.
    [[noreturn]] void fail() const
    {
        std::fputs(m_usage, stderr);
        std::fputc('\n', stderr);
        std::_Exit(2);
    }

private:
    // The value as `convert` reads it (a QString's toInt, toDouble);
    // `fallback` where it is not given.
    template <typename T, typename Convert>
    T converted(const char *name, T fallback, Convert convert) const
    {
        if (!isSet(name))
            return fallback;
        bool ok = false;
        const T value = convert(text(name), &ok);
        if (!ok)
            fail();
        return value;
    }

    const char *m_usage;
    QCommandLineParser m_parser;
};

} // namespace toolargs
