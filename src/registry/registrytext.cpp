/*
 * Turns what the operator types in the registration window into stored forms and back, without
 * keeping state between calls. Nicknames pass through accent replacement, blank trimming and
 * upper-casing in that order. Pulse times are read with either separator and written with a comma,
 * and a failed read comes back as nullopt, so the window decides what to tell the operator. The
 * model table answers how many channel rows a device has.
 */
#include "registry/registrytext.h"

#include <QRegularExpression>

#include <array>

namespace zelto::registry {

namespace {

// One count serves both directions: a model has as many inputs as outputs.
struct Model {
    const char *name;
    int channels;
};

// ZELTO44 takes expansion boards, so all twenty rows are open for it.
constexpr std::array<Model, 3> kModels{{{"ZELTO44", 20}, {"ZELTO22", 2}, {"ZELTO11", 1}}};

} // namespace

QString RACT(const QString &texto)
{
    // The two strings are paired by index, so a letter added to one needs its replacement at the
    // same place in the other.
    static const QString source = QStringLiteral("àâêôûãõáéíóúçüñÀÂÄÊÔÛÃÕÁÉÍÓÚÇÜ");
    static const QString target = QStringLiteral("aaeouaoaeioucuNAAAEOUAOAEIOUCU");
    QString out = texto;
    for (QChar &c : out) {
        const qsizetype i = source.indexOf(c);
        if (i >= 0)
            c = target.at(i);
    }
    return out;
}

QString RemoveEspaco(const QString &str)
{
    qsizetype begin = 0;
    qsizetype end = str.size();
    while (begin < end && str.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && str.at(end - 1).unicode() <= 32)
        --end;
    QString out;
    out.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i) {
        const QChar c = str.at(i);
        // Looking at the end of `out` rather than at `str` collapses a run of any length. Only
        // spaces are merged; a tab inside the text stays.
        if (c == QLatin1Char(' ') && out.endsWith(QLatin1Char(' ')))
            continue;
        out.append(c);
    }
    return out;
}

QString normalizeNickname(const QString &text)
{
    // Accents go first because the loop below raises only a to z: "ção" becomes "cao", then "CAO".
    QString out = RemoveEspaco(RACT(text));
    for (QChar &c : out) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    }
    return out;
}

std::optional<int> readInteger(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // Digits alone do not guarantee a value: 2147483648 passes the pattern but overflows int and
    // gives nullopt.
    const int v = text.toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

std::optional<double> readTempo(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*([+-]?)([0-9]*)(?:[,.]([0-9]*))?\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch() || (m.captured(2).isEmpty() && m.captured(3).isEmpty()))
        return std::nullopt;
    const QString plain = m.captured(1) + (m.captured(2).isEmpty() ? QStringLiteral("0") : m.captured(2))
                          + QLatin1Char('.') + (m.captured(3).isEmpty() ? QStringLiteral("0") : m.captured(3));
    bool ok = false;
    const double v = plain.toDouble(&ok);
    return ok ? std::optional<double>(v) : std::nullopt;
}

QString formatTempo(double value, int decimals)
{
    // QString::number is locale-independent and always writes a point.
    return QString::number(value, 'f', decimals).replace(QLatin1Char('.'), QLatin1Char(','));
}

std::optional<QString> tempoTyped(const QString &text, QString *bad)
{
    // The digits typed so far as a number; nothing when there are none, and
    // a failure (reported in `bad`) when they do not read.
    bool failed = false;
    // Nullopt here means either no digits or unreadable ones; `failed` tells them apart, so a lone
    // comma passes through while "x" is refused.
    const auto typedNumber = [&](const QString &typed) -> std::optional<int> {
        const QString digits = QString(typed).remove(QLatin1Char(','));
        if (digits.isEmpty())
            return std::nullopt;
        const auto n = readInteger(digits);
        if (!n) {
            if (bad)
                *bad = digits;
            failed = true;
        }
        return n;
    };

    QString out = text;
    out.replace(QLatin1Char('.'), QLatin1Char(','));
    if (out.size() == 1) {
        const auto n = typedNumber(out);
        if (failed)
            return std::nullopt;
        if (n && *n >= 0 && *n <= 9)
            out += QLatin1Char(',');
    }
    // The comma is dropped and put back one place from the right: "15," gives 15, then 1.5, then
    // "1,5". Other lengths keep their digits as typed.
    if (out.size() == 3) {
        const auto n = typedNumber(out);
        if (failed)
            return std::nullopt;
        if (n)
            out = formatTempo(*n / 10.0, 1).left(3);
    }
    return out;
}

QString tempoRefusal(int n)
{
    return QStringLiteral("Tempo inválido na saída S%1! Informe os segundos com vírgula, de 0,0 a 9,9.")
        .arg(twoDigits(n));
}

int modelChannels(const QString &modelo)
{
    for (const Model &m : kModels) {
        if (modelo == QLatin1String(m.name))
            return m.channels;
    }
    // Callers take 0 as no usable rows; the match is exact, case included.
    return 0;
}

QStringList modelNames()
{
    QStringList names;
    for (const Model &m : kModels)
        names << QString::fromLatin1(m.name);
    return names;
}

QString twoDigits(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace zelto::registry
