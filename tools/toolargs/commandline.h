#pragma once

// How the tools read their command lines: QCommandLineParser, with the
// options each tool names, each `--name VALUE` (or `--name=VALUE`) or a
// flag `--name` alone, read as texts, whole numbers, numbers or pairs
// "X,Y". One rule for every tool:
//   --help (or -h) writes the tool's help to standard output and ends the
//   tool with status 0;
//   a value the tool refuses writes one line to standard error, naming the
//   option, the value and what it should be,
//     --cycles: valor inválido 'abc' (esperado um número inteiro positivo)
//   and ends the tool with status 2;
//   any other mistake (an option the tool does not take, a value missing,
//   an argument of no option where the tool takes none) writes one line
//   saying which, then the tool's usage lines when it has them, and ends
//   the tool with status 2.
// The free functions apply the rule to a tool's own QCommandLineParser
// (one whose options carry their defaults); CommandLine is a parser with
// it built in. No QCoreApplication is needed.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <utility>

namespace toolargs {

// What a number may be: any, 0 or more, or more than 0 (for a whole
// number, 1 or more).
enum class Sign { Any, NotNegative, Positive };

// Writes `line` to standard error and ends the tool with status 2.
[[noreturn]] inline void mistake(const QString &line)
{
    std::fprintf(stderr, "%s\n", qPrintable(line));
    std::_Exit(2);
}

// A value refused: "--NAME: valor inválido 'VALUE' (esperado EXPECTED)",
// and status 2. `name` without "--".
[[noreturn]] inline void refuse(const QString &name, const QString &value, const QString &expected)
{
    mistake(QStringLiteral("--%1: valor inválido '%2' (esperado %3)").arg(name, value, expected));
}

// Reads `arguments` (the program's name first) into `parser`, which has a
// help option ("help", and "help-all" where QCommandLineParser's
// addHelpOption adds it). A mistake of form writes its line, then `usage`
// unless it is empty, and ends with status 2; --help writes `help` and ends
// with status 0.
inline void parse(QCommandLineParser &parser, const QStringList &arguments, const QString &help,
                  const QString &usage = {})
{
    if (!parser.parse(arguments)) {
        QString line;
        if (!parser.unknownOptionNames().isEmpty()) {
            const QString name = parser.unknownOptionNames().constFirst();
            line = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name
                   + QStringLiteral(": opção desconhecida");
        } else {
            // QCommandLineParser's own text names the option in quotes.
            const QString error = parser.errorText();
            const QString option = QRegularExpression(QStringLiteral("'([^']*)'")).match(error).captured(1);
            if (error.startsWith(QLatin1String("Missing value")))
                line = option + QStringLiteral(": falta o valor");
            else if (error.startsWith(QLatin1String("Unexpected value")))
                line = option + QStringLiteral(": não leva valor");
            else
                line = error;
        }
        mistake(usage.isEmpty() ? line : line + QLatin1Char('\n') + usage);
    }
    if (parser.isSet(QStringLiteral("help")) || parser.optionNames().contains(QLatin1String("help-all"))) {
        std::fputs(qPrintable(help), stdout);
        if (!help.endsWith(QLatin1Char('\n')))
            std::fputc('\n', stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
}

// "inteiro positivo", "não negativo"...: what `sign` adds to a number.
inline QString expected(const char *number, Sign sign)
{
    const QString text = QString::fromUtf8(number);
    switch (sign) {
    case Sign::NotNegative:
        return text + QStringLiteral(" não negativo");
    case Sign::Positive:
        return text + QStringLiteral(" positivo");
    case Sign::Any:
        break;
    }
    return text;
}

// Whether `value` is of `sign`.
template <typename T>
bool ofSign(T value, Sign sign)
{
    return sign == Sign::Any || (sign == Sign::NotNegative ? value >= T(0) : value > T(0));
}

// The value `parser` has for `name` (its default where not given), read by
// `convert` (a QString's toInt, toDouble) as `what` of `sign`; refused
// otherwise.
template <typename T, typename Convert>
T converted(const QCommandLineParser &parser, const QString &name, Sign sign, const char *what, Convert convert)
{
    const QString text = parser.value(name);
    bool ok = false;
    const T value = convert(text, &ok);
    if (!ok || !ofSign(value, sign))
        refuse(name, text, expected(what, sign));
    return value;
}

// The value as a whole number, the whole of it.
inline int integer(const QCommandLineParser &parser, const QString &name, Sign sign = Sign::Any)
{
    return converted<int>(parser, name, sign, "um número inteiro",
                          [](const QString &text, bool *ok) { return text.toInt(ok); });
}
// The value as a whole number 0 or more, to 2^32 - 1.
inline uint natural(const QCommandLineParser &parser, const QString &name)
{
    return converted<uint>(parser, name, Sign::Any, "um número inteiro não negativo",
                           [](const QString &text, bool *ok) { return text.toUInt(ok); });
}
// The value as a number, the whole of it.
inline double number(const QCommandLineParser &parser, const QString &name, Sign sign = Sign::Any)
{
    return converted<double>(parser, name, sign, "um número",
                             [](const QString &text, bool *ok) { return text.toDouble(ok); });
}

class CommandLine
{
public:
    // `usage`: the tool's usage lines, its help; `values`: the options that
    // take a value; `flags`: those that stand alone (names without "--").
    CommandLine(const char *usage, std::initializer_list<const char *> values,
                std::initializer_list<const char *> flags = {})
        : m_usage(QString::fromUtf8(usage))
    {
        m_parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
        for (const char *name : values)
            m_parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
        for (const char *name : flags)
            m_parser.addOption(QCommandLineOption(QString::fromLatin1(name)));
    }

    // Reads `arguments` (the program's name first). Arguments of no option
    // are a mistake unless `positional` (then positionalArguments()).
    void read(const QStringList &arguments, bool positional = false)
    {
        parse(m_parser, arguments, m_usage, m_usage);
        if (!positional && !m_parser.positionalArguments().isEmpty())
            mistake(QStringLiteral("argumento inesperado '%1'\n%2")
                        .arg(m_parser.positionalArguments().constFirst(), m_usage));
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
    // The value as a whole number of `sign`, the whole of it; `fallback`
    // where it is not given.
    int integer(const char *name, int fallback, Sign sign = Sign::Any) const
    {
        return isSet(name) ? toolargs::integer(m_parser, QString::fromLatin1(name), sign) : fallback;
    }
    // The value as a number of `sign`, the whole of it.
    double number(const char *name, double fallback, Sign sign = Sign::Any) const
    {
        return isSet(name) ? toolargs::number(m_parser, QString::fromLatin1(name), sign) : fallback;
    }
    // The value as two whole numbers "X,Y", each of `sign`.
    std::pair<int, int> pair(const char *name, std::pair<int, int> fallback, Sign sign = Sign::Any) const
    {
        if (!isSet(name))
            return fallback;
        const QStringList parts = text(name).split(QLatin1Char(','));
        bool okX = false;
        bool okY = false;
        const std::pair<int, int> xy{parts.value(0).toInt(&okX), parts.value(1).toInt(&okY)};
        if (parts.size() != 2 || !okX || !okY || !ofSign(xy.first, sign) || !ofSign(xy.second, sign))
            refuse(name, QStringLiteral("X,Y, dois %1").arg(plural(sign)));
        return xy;
    }
    // The option's value, one of `choices` (the first where it is not
    // given); refused otherwise. Its index in `choices`.
    int choice(const char *name, const QStringList &choices) const
    {
        const QString value = text(name, choices.constFirst());
        const auto index = int(choices.indexOf(value));
        if (index < 0) {
            QString list = choices.constFirst();
            for (int i = 1; i < choices.size(); ++i)
                list += (i + 1 == choices.size() ? QStringLiteral(" ou ") : QStringLiteral(", ")) + choices.at(i);
            refuse(name, list);
        }
        return index;
    }
    QStringList positionalArguments() const { return m_parser.positionalArguments(); }

    // The option's value refused, `expected` saying what it should be.
    [[noreturn]] void refuse(const char *name, const QString &expected) const
    {
        toolargs::refuse(QString::fromLatin1(name), text(name), expected);
    }

private:
    static QString plural(Sign sign)
    {
        switch (sign) {
        case Sign::NotNegative:
            return QStringLiteral("números inteiros não negativos");
        case Sign::Positive:
            return QStringLiteral("números inteiros positivos");
        case Sign::Any:
            break;
        }
        return QStringLiteral("números inteiros");
    }

    QString m_usage;
    QCommandLineParser m_parser;
};

} // namespace toolargs
