/*
 * Turns a registry row into the state of one dashboard slot. buildSlot() clears the slot, takes
 * the channel counts from channelCounts(), sets the command defaults and the parsed ID and port,
 * then lays out and fills the cells. The text parsers report bad input as an empty optional, which
 * buildSlot() turns into a status text and an unusable slot rather than a failure. The slot must
 * come in with its cells already allocated, since nothing here adds any.
 */
#include "panels/slotbuild.h"

#include "core/frames.h"
#include "core/models.h"
#include "storage/devices/devicerow.h"

namespace zelto {

namespace {

// One to five decimal digits, blanks around them ignored.
std::optional<QString> digits(const QString &text)
{
    // Compared with '0' to '9' rather than with QChar::isDigit(), which also accepts the digits of
    // other scripts.
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 5)
        return std::nullopt;
    for (const QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return t;
}

} // namespace

std::optional<QByteArray> parseDeviceId(const QString &text)
{
    const auto t = digits(text);
    if (!t)
        return std::nullopt;
    // Padded on the left with zeros: " 42 " becomes "00042".
    return t->rightJustified(5, QLatin1Char('0')).toLatin1();
}

std::optional<quint16> parsePort(const QString &text)
{
    const auto t = digits(text);
    if (!t)
        return std::nullopt;
    // At most five digits reach this point, so the value is 99999 at most and toInt() cannot
    // overflow; "0" and "65536" are turned down by the range.
    const int port = t->toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<quint16>(port);
}

void clearSlot(SlotState &slot)
{
    // The assignment below resets the cell vector too, so its size is kept first and the same
    // number of blank cells put back.
    const size_t cells = slot.cells.size();
    slot = SlotState{};
    slot.cells.assign(cells, CellState{});
}

ChannelCounts channelCounts(const DeviceRow &row, bool expansion)
{
    // `described` counts the channels with a text, `highest` keeps the last one's number: texts on
    // inputs 1 and 6 give 2 and 6.
    ChannelCounts described, highest;
    for (int n = 1; n <= MaxChannels; ++n) {
        if (!row.ent[static_cast<size_t>(n - 1)].desc.isEmpty()) {
            ++described.inputs;
            highest.inputs = n;
        }
        if (!row.sai[static_cast<size_t>(n - 1)].desc.isEmpty()) {
            ++described.outputs;
            highest.outputs = n;
        }
    }
    const auto model = modelInfo(row.Modelo);
    if (!model)
        return described;
    if (!expansion || model->entradas != 4)
        return {model->entradas, model->saidas};
    // A "ZELTO44" takes boards of eight inputs (12 or 20 inputs) or of four
    // outputs (up to 20); with input boards it has its four outputs. Counted
    // by the highest described channel, so that every described channel has
    // its place.
    if (highest.inputs > 12)
        return {20, 4};
    // Highest input 6 gives 12 inputs, 13 gives 20; up to 4 there is no input board, and the
    // outputs decide.
    if (highest.inputs > 4)
        return {12, 4};
    return {4, CellLayout::outputGroups(highest.outputs)};
}

namespace {

// The cells of the slot's layout: the inputs, then the outputs, as the layout
// places them, each with the row's description and settings of its channel.
void fillCells(SlotState &s, const DeviceRow &row)
{
    // Channels and the layout's cell numbers count from 1, the row's arrays and the cell vector
    // from 0, hence the two subtractions. The per-channel settings of the slot are indexed by the
    // channel number itself.
    for (int n = 1; n <= s.layout.inputs(); ++n) {
        const InputConfig &in = row.ent[static_cast<size_t>(n - 1)];
        CellState &cell = s.cells[static_cast<size_t>(s.layout.inputCell(n) - 1)];
        cell.visible = true;
        cell.text = in.desc;
        cell.checkmark = in.nanf;
        s.som[n] = in.som;
        s.NaNF[n] = in.nanf;
        s.pu[n] = in.pu;
    }
    for (int n = 1; n <= s.layout.outputs(); ++n) {
        const OutputConfig &out = row.sai[static_cast<size_t>(n - 1)];
        CellState &cell = s.cells[static_cast<size_t>(s.layout.outputCell(n) - 1)];
        cell.visible = true;
        cell.text = out.desc;
        cell.checkmark = out.pulso;
        s.Pulso[n] = out.pulso;
        s.Tempo_ON_saida[n] = tenths(out.tempo);
    }
}

} // namespace

void buildSlot(SlotState &s, const DeviceRow &row, bool expansion)
{
    clearSlot(s);
    s.filled = true;
    s.nickname = row.Local;
    s.status = QStringLiteral("DESCONECTADO");
    s.EqNum = row.Numero;
    s.printVisible = true;
    s.headerEnabled = true;

    const ChannelCounts counts = channelCounts(row, expansion);
    s.vnument = counts.inputs;
    s.vnumsai = counts.outputs;
    const auto model = modelInfo(row.Modelo);
    if (model)
        s.command.modeloTx = model->codigo;

    // Command frame defaults.
    s.command.funcao = Funcao_Inicial;
    s.command.tempoOn = "001";
    s.command.valorExp1 = 0;
    s.command.valorExp2 = 0;
    s.Saida.fill('0');
    s.alarme = false;

    const auto id = parseDeviceId(row.NumSerie);
    const auto port = parsePort(row.Porta);
    // An ID or port that does not parse leaves an empty number or port 0, which parsePort() never
    // returns for a valid text.
    s.command.numSerie = id.value_or(QByteArray());
    s.host = row.IP;
    s.port = port.value_or(0);
    s.autoConnect = row.Conectar_aut;

    // Built from the counts set above, and needed before fillCells() and numSaida, which both ask
    // it for the channels.
    s.layout = expansion ? CellLayout::expansion(s.vnument, s.vnumsai) : CellLayout::plain(s.vnument);
    fillCells(s, row);
    s.command.numSaida = s.layout.outputs() ? std::array<char, 2>{'0', '\0'} : std::array<char, 2>{'\0', '\0'};

    // One reason is shown, the first that applies: with both the model and the port invalid, the
    // status names the model.
    if (!model)
        s.status = QStringLiteral("Modelo inválido");
    else if (!id)
        s.status = QStringLiteral("ID inválido");
    else if (!port)
        s.status = QStringLiteral("Porta inválida");
    s.usable = model && id && port;
}

} // namespace zelto
