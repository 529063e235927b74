#pragma once

#include <QDate>
#include <QString>
#include <QTime>

namespace zelto {

// One row of an event table Vek_EquiMov1 … Vek_EquiMov20.
struct EventRow {
    QString Numero;
    int Sequencial = 0;
    QString NumSerie, Evento, Status;
    QDate Data;
    QTime Hora;
    QString IP, Porta, Obs, Apelido;
};

} // namespace zelto
