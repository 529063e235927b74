#include "shell/tfmenu.h"

#include "engines/engine.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "registry/tfcadastro3.h"
#include "registry/windowstep.h"
#include "shell/makerinfo.h"
#include "shell/panelarea.h"
#include "shell/tfajuda.h"
#include "shell/tfeq1_monitor.h"
#include "storage/configtable.h"
#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"
#include "storage/modefile.h"
#include "storage/password.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDate>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>

namespace zelto {

namespace {

const QString kMissingDatabase = QStringLiteral("Arquivo de Equipamentos não encontrado, favor verificar!");
const QString kNoDevice = QStringLiteral("Nenhum dispositivo Zelto cadastrado.");
const QString kRegistryNotOpened = QStringLiteral("Não foi possível abrir o cadastro de dispositivos.");

// What the operator reads when an action failed: a refusal of the database in
// a Portuguese sentence (the driver's text goes to the log), anything else as
// it was raised.
QString failureText(const std::exception &error)
{
    if (const auto *storage = dynamic_cast<const StorageError *>(&error))
        return databaseErrorText(*storage);
    return QString::fromUtf8(error.what());
}
const QString kConfirmExit = QStringLiteral("Deseja fechar o software VEK Zelto?");
// What was not done where the log password cannot be made: the clear it
// guards, or (at the exit) the password itself.
const QString kClearPasswordNotMade = QStringLiteral(
    "Os registros de eventos não foram apagados: não foi possível criar a senha de limpeza dos registros.");
const QString kExitPasswordNotMade = QStringLiteral(
    "Não foi possível criar a senha de limpeza dos registros; ela será criada na próxima vez que o programa for "
    "usado.");

} // namespace

void printStartupMessage(const QString &text)
{
    std::fprintf(stderr, "VEK Zelto: %s\n", qPrintable(text));
    std::fflush(stderr);
}

TFmenu::TFmenu(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("Fmenu"));
    setWindowTitle(caption());
    resize(1193, 705 + 30);
    buildMenu();
    for (const EngineConfig &config : EngineConfigs)
        m_engines.push_back(std::make_unique<Engine>(config, Engine::ClientFactory{}, this));
    setDefaultOpeners();
    buildPanelArea();
    // The alarm popups and notices speak for this window: they stay above it.
    setPopupOwner(this);
    listenToToneFailures();
}

void TFmenu::buildMenu()
{
    MenuItem1 = menuBar()->addMenu(QStringLiteral("Configurar"));
    Dispositivos = MenuItem1->addAction(QStringLiteral("Dispositivos"));
    MenuItem2 = MenuItem1->addAction(QStringLiteral("Sem Expansão"));
    MenuItem5 = MenuItem1->addAction(QStringLiteral("Sair"));
    MenuItem3 = menuBar()->addAction(QStringLiteral("Ajuda"));

    connect(Dispositivos, &QAction::triggered, this, &TFmenu::DispositivosClick);
    connect(MenuItem2, &QAction::triggered, this, &TFmenu::MenuItem2Click);
    connect(MenuItem5, &QAction::triggered, this, &QWidget::close);
    connect(MenuItem3, &QAction::triggered, this, &TFmenu::MenuItem3Click);
}

void TFmenu::setDefaultOpeners()
{
    openRegistry = [](TFmenu &menu) {
        TFCadastro3 FCadastro3(*menu.database(), &menu);
        // A deletion goes through the event writer, after the rows queued
        // before it.
        FCadastro3.setEventLog(menu.eventLog());
        runModal(FCadastro3);
        for (const QString &numero : FCadastro3.removedDevices())
            menu.forgetDevice(numero);
        if (FCadastro3.toldUnreadable())
            menu.registryCauseTold();
    };
    openHelp = [](TFmenu &menu) {
        TFAjuda FAjuda(&menu);
        runModal(FAjuda);
    };
    openEventLog = [](TFmenu &menu, int deviceNumber) {
        if (!menu.eventLog())
            return;
        openEventLogViewer(&menu, *menu.eventLog(), QStringLiteral("%1").arg(deviceNumber, 2, 10, QLatin1Char('0')),
                           [&menu](const QString &entry) { return menu.checkLogClearEntry(entry); });
    };
}

void TFmenu::buildPanelArea()
{
    ScrollBox1 = new QScrollArea(this);
    ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
    ScrollBox1->setWidgetResizable(true);
    ScrollBox1->setFrameShape(QFrame::NoFrame);
    m_panelArea = new PanelArea(ScrollBox1);
    Panel1 = m_panelArea->panel;
    ScrollBox1->setWidget(m_panelArea);
    setCentralWidget(ScrollBox1);
}

void TFmenu::listenToToneFailures()
{
    // Where the alarm tone cannot play, the operator is told once per cause.
    m_beeper = &beeper();
    m_beeper->setFailureListener(this, [this](const QString &text) {
        if (m_exitStage == ExitStage::Running)
            dialogs().notice(text);
    });
}

TFmenu::~TFmenu()
{
    // The view lives inside Panel1; the dashboard must go before the engines.
    // After an exit by a signal this is where the dashboard goes.
    m_exitBySignal = false;
    freeDashboard();
    refuseWindows(false);
    // A beeper replaced since (tests) is not touched: it may be gone.
    if (m_beeper == &beeper())
        m_beeper->setFailureListener(nullptr, {});
}

Engine *TFmenu::engine(const char *name) const
{
    for (const auto &engine : m_engines)
        if (qstrcmp(engine->config().name, name) == 0)
            return engine.get();
    return nullptr;
}

QString TFmenu::caption()
{
    return QStringLiteral("VEK Zelto  ") + makerInfo().webAddress + QLatin1Char(' ');
}

QString TFmenu::configPath()
{
    return QStringLiteral("Dados/config.xml");
}

void TFmenu::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        // Run the start-up once the window is on screen, so that its
        // messages appear over the main window.
        QTimer::singleShot(0, this, [this] { FormShow(); });
    }
}

void TFmenu::readMode()
{
    m_edExp = QStringLiteral("N");
    try {
        m_edExp = isExpansionMode(ModeFile::readOrCreate(configPath())) ? QStringLiteral("S") : QStringLiteral("N");
    } catch (const std::exception &error) {
        // The file is left as it is; the dashboards without expansion boards
        // are used until it is mended or the next mode switch replaces it.
        tellAtStartup(QString::fromUtf8(error.what()), Dialogs::Kind::Error);
        m_edExp = QStringLiteral("N");
    }
}

void TFmenu::setModeCaption()
{
    // Any mode but "S" is the mode without expansion boards, and the entry
    // names the other mode.
    MenuItem2->setText(isExpansionMode(m_edExp) ? QStringLiteral("Sem Expansão") : QStringLiteral("Com Expansão"));
}

void TFmenu::FormShow()
{
    if (m_started || terminated())
        return;
    m_started = true;

    readMode();
    // A signal may have ended the program while a message was open.
    if (terminated())
        return;
    setModeCaption();

    if (!QFileInfo::exists(Database::defaultPath())) {
        m_startFailed = true;
        tellAtStartup(kMissingDatabase, Dialogs::Kind::Information);
        terminate();
        return;
    }
    try {
        openDatabase();
        startEventLog();
        ConfigTable config(*m_database);
        m_password = LogClearPassword(config, PasswordSettings{}).load();
        showRegisteredDevices();
    } catch (const std::exception &error) {
        tellStartupFailure(error);
    }
}

void TFmenu::openDatabase()
{
    auto database = std::make_unique<Database>();
    // The window's connection never waits long for another program's lock:
    // the operator is told instead.
    DatabaseOptions options;
    options.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
    options.ownWriterWaitMs = ownWriterWaitMs;
    database->open(Database::defaultPath(), options);
    m_database = std::move(database);
}

void TFmenu::startEventLog()
{
    m_eventLog = std::make_unique<EventLog>(*m_database);
    // Event rows are stored by a thread of their own, so the dashboard never
    // waits for the disk.
    m_eventLog->setStoreListener(this, [this](const EventStoreState &state) { showEventStoreState(state); });
    m_eventLog->startBackgroundWriter(eventWriterSettings);
    for (const auto &engine : m_engines)
        engine->setEventLog(m_eventLog.get());
}

void TFmenu::showRegisteredDevices()
{
    m_edNumEq = 0;
    const int count = DeviceTable(*m_database).count();
    if (count == 0) {
        Panel1->hide();
        tellAtStartup(kNoDevice, Dialogs::Kind::Information);
        return;
    }
    Panel1->show();
    m_edNumEq = count;
    buildDashboard(count);
}

void TFmenu::tellStartupFailure(const std::exception &error)
{
    // Without a database the program cannot go on. With one, the operator
    // may try again ("Dispositivos" reads the registry anew); unattended
    // nobody can, and the start has failed all the same.
    const bool opened = m_database && m_database->isOpen();
    if (!opened || unattended)
        m_startFailed = true;
    // A database that cannot be opened is named by its cause, as every other
    // refusal of the database; the driver's text goes to the log.
    tellAtStartup(failureText(error), Dialogs::Kind::Error);
    if (terminated())
        return;
    if (!opened)
        m_database.reset();
    if (m_startFailed)
        terminate();
}

void TFmenu::tellAtStartup(const QString &text, Dialogs::Kind kind)
{
    printStartupMessage(text);
    if (unattended)
        return;
    if (kind == Dialogs::Kind::Information)
        dialogs().information(this, text);
    else
        dialogs().error(this, text);
}

void TFmenu::layoutPanel(const DashboardConfig &choice)
{
    m_panelArea->setPanelGeometry(choice.alignment, choice.panelWidth, choice.panelHeight);
}

bool TFmenu::viewFits(const std::optional<DashboardConfig> &choice) const
{
    return choice && m_dashboard && m_view && !m_exitBySignal && m_view->canShow(*choice);
}

void TFmenu::buildDashboard(int count, std::optional<QList<DeviceRow>> rows)
{
    std::optional<DashboardConfig> choice = chooseDashboard(m_edExp, count);
    const bool reuse = viewFits(choice);
    if (!reuse)
        freeDashboard();
    m_choice = std::move(choice);
    if (!m_choice)
        return; // no device, or more than twenty: no dashboard fits
    layoutPanel(*m_choice);
    Panel1->show();
    const DashboardConfig &config = *m_choice;
    Engine *engine = this->engine(config.engine);
    if (!engine)
        throw std::logic_error(std::string("no engine ") + config.engine + " for dashboard " + config.name);
    if (!rows)
        rows = m_registry.read(*m_database);
    auto dashboard = std::make_unique<Dashboard>(config, *engine, *rows);
    dashboard->setLogOpener([this](int deviceNumber) {
        if (openEventLog)
            openEventLog(*this, deviceNumber);
    });
    if (reuse) {
        showInView(std::move(dashboard));
        return;
    }
    m_dashboard = std::move(dashboard);
    m_view = new DashboardView(*m_dashboard, Panel1);
    auto *layout = Panel1->layout();
    if (!layout) {
        layout = new QVBoxLayout(Panel1);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    auto *scroll = new QScrollArea(Panel1);
    scroll->setObjectName(QStringLiteral("ScrollBoxPainel"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The frames end before the dashboard's right edge: the vertical scroll
    // bar of the taller dashboards takes that room, never a horizontal one.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(m_view);
    layout->addWidget(scroll);
    m_view->show();
    // Told once the dashboard runs, so that it watches while the box is open.
    if (const auto notice = m_registry.takeFallbackNotice())
        showFallbackNotice(*notice);
}

void TFmenu::showInView(std::unique_ptr<Dashboard> dashboard)
{
    // The frames of twenty slots cost far more to make, destroy and draw
    // than to set: the view of the stopped dashboard shows the new one, as
    // a new view would show it, scrolled to its top.
    m_view->rebind(*dashboard);
    m_dashboard = std::move(dashboard);
    if (auto *scroll = Panel1->findChild<QScrollArea *>(QStringLiteral("ScrollBoxPainel")))
        scroll->verticalScrollBar()->setValue(0);
    if (const auto notice = m_registry.takeFallbackNotice())
        showFallbackNotice(*notice);
}

void TFmenu::teardown()
{
    if (!m_dashboard)
        return;
    const QStringList failures = EncerraPainel(*m_dashboard);
    if (!failures.isEmpty())
        reportFailure(QStringLiteral("Falha ao parar os dispositivos:\n") + failures.join(QLatin1Char('\n')));
}

void TFmenu::freeDashboard()
{
    if (m_dashboard) {
        m_dashboard->stopTimers();
        m_dashboard->engine().stopAll();
    }
    // During an exit by a signal the dashboard may be on the call stack (the
    // signal came while its log viewer was open): it stays, stopped, until
    // the window goes.
    if (m_exitBySignal)
        return;
    if (QLayout *layout = Panel1 ? Panel1->layout() : nullptr) {
        while (QLayoutItem *item = layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    }
    m_view = nullptr;
    m_dashboard.reset();
    m_choice.reset();
}

void TFmenu::createPasswordIfMissing(bool load)
{
    ConfigTable config(*m_database);
    LogClearPassword password(config, PasswordSettings{});
    const QString created = password.create(QDate::currentDate());
    if (load)
        m_password = created;
}

void TFmenu::showFallbackNotice(const QString &text)
{
    // A window of its own, never buried by the event store's notice that
    // comes up after it: the operator must learn that the dashboard shows
    // the devices as last read.
    dialogs().foremostNotice(text);
}

void TFmenu::loadPasswordOffThread()
{
    const QDate today = QDate::currentDate();
    m_password = onOwnConnection(*m_database, [today](Database &own) {
        ConfigTable config(own);
        return LogClearPassword(config, PasswordSettings{}).create(today);
    });
}

void TFmenu::DispositivosClick()
{
    if (!m_database || !m_database->isOpen())
        return;
    try {
        loadPasswordOffThread();
    } catch (const std::exception &error) {
        // The window does not open: the operator is told that, and why.
        dialogs().error(this, kRegistryNotOpened + QLatin1Char('\n') + failureText(error));
        return;
    }
    teardown();
    // A signal may end the program while a message or the registry window is
    // open: nothing is built or connected again after that.
    if (terminated())
        return;
    if (openRegistry)
        openRegistry(*this);
    if (terminated())
        return;
    // The stopped dashboard stays on screen while the registry is read: its
    // widgets show the new one when it is of the same kind (buildDashboard),
    // and take no clicks meanwhile.
    if (m_view)
        m_view->holdClicks();
    try {
        // Where the registry cannot be read now, the dashboard is built from
        // the registry as read last: the devices are watched again.
        const QList<DeviceRow> rows = outsideOwnWriter(*m_database, [this] { return m_registry.read(*m_database); });
        if (terminated())
            return;
        m_edNumEq = int(rows.size());
        if (!viewFits(chooseDashboard(m_edExp, m_edNumEq)))
            Panel1->hide();
        buildDashboard(m_edNumEq, rows);
    } catch (const std::exception &error) {
        freeDashboard();
        dialogs().error(this, failureText(error));
    }
    if (const auto notice = m_registry.takeFallbackNotice())
        showFallbackNotice(*notice);
}

void TFmenu::MenuItem2Click()
{
    const QString mode = MenuItem2->text() == QStringLiteral("Com Expansão") ? QStringLiteral("S")
                                                                             : QStringLiteral("N");
    // The mode is stored before anything changes: when it cannot be stored,
    // the running mode and dashboard stay as they are.
    try {
        ModeFile::write(configPath(), mode);
    } catch (const std::exception &error) {
        dialogs().error(this, QString::fromUtf8(error.what()));
        return;
    }
    m_edExp = mode;
    setModeCaption();
    teardown();
    if (terminated())
        return;
    freeDashboard();
    Panel1->hide();
    try {
        if (m_database && m_database->isOpen())
            buildDashboard(m_edNumEq);
    } catch (const std::exception &error) {
        dialogs().error(this, failureText(error));
    }
}

void TFmenu::MenuItem3Click()
{
    if (openHelp)
        openHelp(*this);
}

bool TFmenu::passwordMatches(const QString &entry) const
{
    return !m_password.isEmpty() && entry == m_password;
}

PasswordCheck TFmenu::checkLogClearEntry(const QString &entry)
{
    if (terminated())
        return PasswordCheck::Unchecked;
    if (m_password.isEmpty() && m_database && m_database->isOpen()) {
        // No password yet: it is made now, as the registry does, so that an
        // empty entry can never clear a log.
        try {
            createPasswordIfMissing(true);
        } catch (const std::exception &error) {
            dialogs().error(this, kClearPasswordNotMade + QLatin1Char('\n') + failureText(error));
            return PasswordCheck::Unchecked;
        }
    }
    return passwordMatches(entry) ? PasswordCheck::Matches : PasswordCheck::Wrong;
}

QString TFmenu::eventsWaitingText(const QString &cause)
{
    return QStringLiteral("Não foi possível gravar eventos no banco de dados (%1). Os eventos aguardam e serão "
                          "gravados assim que o banco de dados permitir.")
        .arg(cause);
}

QString TFmenu::eventsStoredText()
{
    return QStringLiteral("Os eventos pendentes foram gravados no banco de dados.");
}

QString TFmenu::eventsStoringText()
{
    return QStringLiteral("Gravando os eventos pendentes no banco de dados. O programa será fechado em seguida.");
}

namespace {

// The device numbers of the tables in `tables` (bit k - 1 for table k):
// "01", "01 e 03", "01, 03 e 05"; and how many.
std::pair<QString, int> devicesIn(std::uint32_t tables)
{
    QStringList numeros;
    for (int k = 1; k <= EventLog::tableCount; ++k)
        if (tables & EventCommit::bit(k))
            numeros << EventLog::numeroOf(k);
    const int count = static_cast<int>(numeros.size());
    const QString last = numeros.isEmpty() ? QString() : numeros.takeLast();
    return {numeros.isEmpty() ? last : QStringLiteral("%1 e %2").arg(numeros.join(QStringLiteral(", ")), last), count};
}

// The same after "de": "do dispositivo 01", "dos dispositivos 01 e 03".
QString ofDevices(std::uint32_t tables)
{
    const auto [numeros, count] = devicesIn(tables);
    return (count == 1 ? QStringLiteral("do dispositivo %1") : QStringLiteral("dos dispositivos %1")).arg(numeros);
}

// What was done with what waited, once the wait is over; after the news of
// rows given up (`afterGivenUp`) the rows it told of are not counted again.
QString doneText(const EventStoreState &state, bool afterGivenUp)
{
    QStringList parts;
    if (state.cleared != 0)
        parts << QStringLiteral("Os registros de eventos %1 foram apagados.").arg(ofDevices(state.cleared));
    if (const auto [numeros, count] = devicesIn(state.removed); count > 0)
        parts << (count == 1 ? QStringLiteral("O dispositivo %1 foi excluído com os seus eventos pendentes.")
                             : QStringLiteral("Os dispositivos %1 foram excluídos com os seus eventos pendentes."))
                     .arg(numeros);
    const bool others = afterGivenUp || !parts.isEmpty();
    const QString rows = others ? QStringLiteral("Os demais eventos pendentes")
                                : QStringLiteral("Os eventos pendentes");
    if (state.unstored == 0) {
        if (state.stored > 0 || (parts.isEmpty() && !afterGivenUp))
            parts << rows + QStringLiteral(" foram gravados no banco de dados.");
    } else if (state.stored > 0) {
        parts << rows
                     + (state.unstored == 1
                            ? QStringLiteral(" foram gravados no banco de dados, exceto 1, que não pôde ser gravado.")
                            : QStringLiteral(
                                  " foram gravados no banco de dados, exceto %1, que não puderam ser gravados.")
                                  .arg(state.unstored));
    } else if (others) {
        parts << (state.unstored == 1
                      ? QStringLiteral("Outro evento pendente não pôde ser gravado no banco de dados.")
                      : QStringLiteral("Outros %1 eventos pendentes não puderam ser gravados no banco de dados.")
                            .arg(state.unstored));
    } else {
        parts << (state.unstored == 1
                      ? QStringLiteral("1 evento pendente não pôde ser gravado no banco de dados.")
                      : QStringLiteral("%1 eventos pendentes não puderam ser gravados no banco de dados.")
                            .arg(state.unstored));
    }
    return parts.join(QLatin1Char(' '));
}

// The other tables that still hold rows back when the state was told: a
// newer notice never hides an older wait.
QString heldText(const QList<EventStoreState::Held> &held)
{
    QStringList parts;
    for (const EventStoreState::Held &h : held)
        parts << QStringLiteral("Os eventos %1 aguardam gravação (%2).").arg(ofDevices(h.tables), h.cause);
    return parts.join(QLatin1Char(' '));
}

// The tables whose rows were given up since everything was last stored:
// the notice left up never hides rows thrown away before it.
QString givenUpText(const QList<EventStoreState::GivenUpRows> &givenUp)
{
    QStringList parts;
    for (const EventStoreState::GivenUpRows &g : givenUp)
        parts << (g.rows == 1 ? QStringLiteral("Um evento %1 foi descartado (%2).").arg(ofDevices(g.tables), g.cause)
                              : QStringLiteral("Eventos %1 foram descartados (%2): %3.")
                                    .arg(ofDevices(g.tables), g.cause, QString::number(g.rows)));
    return parts.join(QLatin1Char(' '));
}

// The news of the state.
QString newsText(const EventStoreState &state);

} // namespace

QString TFmenu::eventStoreText(const EventStoreState &state)
{
    QStringList parts{newsText(state)};
    for (const QString &rest : {heldText(state.held), givenUpText(state.givenUp)})
        if (!rest.isEmpty())
            parts << rest;
    return parts.join(QLatin1Char(' '));
}

namespace {

QString newsText(const EventStoreState &state)
{
    switch (state.kind) {
    case EventStoreState::Kind::Waiting:
        if (state.clears == 0)
            return TFmenu::eventsWaitingText(state.cause);
        if (state.pending == 0)
            return QStringLiteral("Não foi possível apagar os registros de eventos %1 (%2). Eles serão apagados assim "
                                  "que o banco de dados permitir.")
                .arg(ofDevices(state.clears), state.cause);
        return QStringLiteral("Não foi possível gravar no banco de dados (%1). Os eventos aguardam e serão gravados, "
                              "e os registros de eventos %2 serão apagados, assim que o banco de dados permitir.")
            .arg(state.cause, ofDevices(state.clears));
    case EventStoreState::Kind::GivenUp: {
        // Told again, it counts every row of the device given up so far.
        const QString which =
            state.givenUpSoFar == 0 ? QStringLiteral("esses eventos foram descartados e não serão gravados")
            : state.givenUpSoFar == 1
                ? QStringLiteral("1 evento foi descartado até agora e não será gravado")
                : QStringLiteral("%1 eventos foram descartados até agora e não serão gravados").arg(state.givenUpSoFar);
        QString text = QStringLiteral("O banco de dados recusou eventos do dispositivo %1 (%2): %3; os eventos "
                                      "seguintes continuam sendo gravados.")
                           .arg(EventLog::numeroOf(state.k), state.cause, which);
        if (state.ended)
            if (const QString done = doneText(state, true); !done.isEmpty())
                text += QLatin1Char(' ') + done;
        return text;
    }
    case EventStoreState::Kind::LetGo:
        return (state.pending == 1 ? QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles "
                                                    "chegam (%1): 1 evento %2 foi descartado e não será gravado; os "
                                                    "eventos seguintes continuam sendo gravados.")
                                   : QStringLiteral("O banco de dados não grava os eventos tão depressa quanto eles "
                                                    "chegam (%1): %3 eventos %2 foram descartados e não serão "
                                                    "gravados; os eventos seguintes continuam sendo gravados."))
            .arg(state.cause, ofDevices(state.tables), QString::number(state.pending));
    case EventStoreState::Kind::Stored:
        break;
    }
    return doneText(state, false);
}

} // namespace

void TFmenu::showEventStoreState(const EventStoreState &state)
{
    // Once the exit has begun, its own notice and outcome say what happens
    // to the rows.
    if (m_exitStage != ExitStage::Running)
        return;
    // The new state replaces the one told before, should it still be open:
    // two notices never contradict each other.
    dialogs().closeNotice(m_storeNotice);
    m_storeNotice = dialogs().foremostNotice(eventStoreText(state));
}

Dialogs::NoticeId TFmenu::waitForWriter()
{
    using namespace std::chrono;
    if (m_waitCut || !m_eventLog || !m_eventLog->writesInBackground() || m_eventLog->flush(0ms))
        return 0;
    const milliseconds wait = eventWriterSettings.stopWait;
    const Dialogs::NoticeId notice = dialogs().notice(eventsStoringText());
    QElapsedTimer clock;
    clock.start();
    // The window keeps painting while the writer stores what is queued, and
    // a further signal is heard (it cuts the wait short). The events are
    // taken here, not by an event loop of its own: after a signal that ended
    // every loop (one while a message of "Sair" was open) a new loop would
    // end at once, and the wait must still run and still be cut short. The
    // timer wakes the wait to look at the writer again.
    QTimer poll;
    poll.start(20);
    while (!m_waitCut && !m_eventLog->flush(0ms) && clock.elapsed() < wait.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // The writer then ends after its attempt in progress, which a commit on
    // a slow disk may make long: the window keeps painting, and a further
    // signal still cuts it short.
    while (!m_waitCut && !m_eventLog->askBackgroundWriterToEnd())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return notice;
}

// After the wait: the writer ends, giving up what is still queued. Once a
// further signal cut the exit short, its attempt in progress has
// kCutAttemptWait to end (a slice of lock wait ends well within it); one
// that does not (a commit on a slow disk) is abandoned to the end of the
// process.
EventLog::Unstored TFmenu::stopWriter()
{
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds kCutAttemptWait = 500ms;
    if (!m_eventLog)
        return {};
    return m_waitCut ? m_eventLog->cutBackgroundWriterShort(kCutAttemptWait) : m_eventLog->stopBackgroundWriter(0ms);
}

bool TFmenu::writerAbandoned() const
{
    return m_eventLog && m_eventLog->writerAbandoned();
}

int TFmenu::exitStatus() const
{
    return m_startFailed || m_storeIncomplete ? 1 : 0;
}

void TFmenu::terminate()
{
    runExit(ExitCause::StartFailed);
}

void TFmenu::shutdown()
{
    runExit(ExitCause::Sair);
}

void TFmenu::exitOnSignal()
{
    runExit(ExitCause::Signal);
}

// The whole exit, in its order. Each stage is entered once: an exit asked
// for while one is under way (a signal during the wait of "Sair") only
// changes how the rest of it is told, and a further signal only shortens it.
void TFmenu::runExit(ExitCause cause)
{
    if (cause == ExitCause::Signal)
        heedExitSignal();
    if (cause == ExitCause::StartFailed)
        m_startFailed = true;
    if (m_exitStage != ExitStage::Running)
        return;

    // Sair (or a signal): nothing of the menu runs any more, the window
    // ignores a close request, and the devices are let go.
    m_exitStage = ExitStage::Stopping;
    menuBar()->setEnabled(false);
    teardown();
    freeDashboard();

    // The rows still queued are stored, the window painting meanwhile.
    m_exitStage = ExitStage::WaitingForWriter;
    const Dialogs::NoticeId storing = waitForWriter();
    const EventLog::Unstored left = stopWriter();

    m_exitStage = ExitStage::TellingOutcome;
    tellExitOutcome(storing, left);
    closeDatabaseAtExit();

    m_exitStage = ExitStage::Ended;
    quit();
}

void TFmenu::heedExitSignal()
{
    // A signal while an exit by a signal runs already (Ctrl+C pressed
    // twice, a terminal closed after a SIGTERM): the exit does not wait
    // for the writer any longer (or at all, when it has not come to
    // that yet). The rows still queued are given up and counted as at
    // the end of any wait.
    if (m_exitBySignal)
        m_waitCut = true;
    m_exitBySignal = true;
    // Nobody may be there to answer: from now on no message box or
    // window opens (a viewer's read, a print or a deletion's answer that
    // comes during the wait included); their texts go to the log.
    refuseWindows(true);
    // A message of the exit under way (a device that would not stop, the
    // rows given up), or a window opened in its wait before the signal,
    // may be waiting for an answer that nobody may give now: every loop
    // ends, that window's included, and the exit goes on from there. The
    // wait for the writer takes the events itself: the first signal
    // lets it run its course, a further one has cut it short above.
    if (m_exitStage != ExitStage::Running && m_exitStage != ExitStage::Ended)
        QCoreApplication::exit(exitStatus());
}

void TFmenu::tellExitOutcome(Dialogs::NoticeId storing, const EventLog::Unstored &left)
{
    // The notices about the store are closed first, so that nothing on
    // screen says otherwise. The rows given up are counted and logged once,
    // by the log itself; after "Sair" a message tells them.
    dialogs().closeNotice(storing);
    dialogs().closeNotice(std::exchange(m_storeNotice, 0));
    if (left.any()) {
        m_storeIncomplete = true;
        reportFailure(left.text(), true);
    }
}

void TFmenu::closeDatabaseAtExit()
{
    if (!m_database || !m_database->isOpen())
        return;
    // A password loaded at start-up exists: it is not read again. A writer
    // left in its commit may hold the file: the password is made at the next
    // opportunity.
    if (m_password.isEmpty() && !writerAbandoned()) {
        try {
            createPasswordIfMissing(false);
        } catch (const std::exception &error) {
            // The password is made again at the next opportunity; the exit
            // itself goes on.
            reportFailure(kExitPasswordNotMade + QLatin1Char('\n') + failureText(error));
        }
    }
    m_database->close();
}

void TFmenu::quit()
{
    emit terminateRequested();
    // Every event loop ends, a modal window's own included; the code that
    // opened such a window finds the program terminated when it returns.
    QCoreApplication::exit(exitStatus());
}

bool TFmenu::FormCloseQuery()
{
    if (!dialogs().confirm(this, kConfirmExit))
        return false;
    shutdown();
    return true;
}

void TFmenu::reportFailure(const QString &text, bool logged)
{
    if (m_exitBySignal || unattended) {
        if (!logged)
            qWarning().noquote() << text;
    } else {
        dialogs().error(this, text);
    }
}

void TFmenu::closeEvent(QCloseEvent *event)
{
    switch (m_exitStage) {
    case ExitStage::Running:
        if (FormCloseQuery())
            event->accept();
        else
            event->ignore();
        return;
    case ExitStage::Ended:
        event->accept();
        return;
    default: // the exit is under way
        event->ignore();
        return;
    }
}

} // namespace zelto
