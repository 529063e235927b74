/*
 * Builds queued rows, and keeps what only deletions and refusals carry in a detail made when first
 * written. The getters never make one: they answer with shared empty values, so reading a plain
 * row allocates nothing for it.
 */
#include "storage/eventlog/writer/writerentry.h"

namespace zelto::writer {

namespace {

const QString &noText()
{
    // Static, since the getters return references that must outlive the call.
    static const QString none;
    return none;
}

} // namespace

QueuedRow::QueuedRow(const PendingEventRow &row)
    : k(row.k), skipped(row.skipped),
      localMs(row.at.isValid() ? row.at.toMSecsSinceEpoch() + qint64{row.at.offsetFromUtc()} * 1000 : noTime)
{
    auto *made = new EventRowTexts;
    made->tipo = row.tipo;
    made->local = row.local;
    made->host = row.host;
    made->porta = row.porta;
    made->serie = row.serie;
    made->apelido = row.apelido;
    texts = QExplicitlySharedDataPointer<const EventRowTexts>(made);
}

const QString &QueuedRow::tipo() const
{
    return texts ? texts->tipo : noText();
}

const QString &QueuedRow::local() const
{
    return texts ? texts->local : noText();
}

void Entry::setRemoval(const QString &numero, QObject *context, DeviceRemoveDone done)
{
    Detail &detail = m_detail.made();
    detail.numero = numero;
    detail.context = context;
    detail.done = std::move(done);
}

const QString &Entry::numero() const
{
    return m_detail.get() ? m_detail.get()->numero : noText();
}

QObject *Entry::context() const
{
    // Null also once the context was destroyed: the QPointer clears itself.
    return m_detail.get() ? m_detail.get()->context.data() : nullptr;
}

const DeviceRemoveDone &Entry::done() const
{
    static const DeviceRemoveDone none;
    return m_detail.get() ? m_detail.get()->done : none;
}

void Entry::setRefusal(const QString &failure, int refusedCode, const QString &reason)
{
    code = refusedCode;
    // Without texts no detail is made, but one already there is still written, or an earlier
    // refusal's words would stay beside the new code.
    if (failure.isEmpty() && reason.isEmpty() && !m_detail.get())
        return;
    Detail &detail = m_detail.made();
    detail.failure = failure;
    detail.reason = reason;
}

const QString &Entry::failure() const
{
    return m_detail.get() ? m_detail.get()->failure : noText();
}

const QString &Entry::reason() const
{
    return m_detail.get() ? m_detail.get()->reason : noText();
}

} // namespace zelto::writer
