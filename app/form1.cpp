/*
 * Builds the main window for setting up a clock controller and turns its clicks into commands on
 * the serial line. A handler reads its controls on the window's thread and passes a job to
 * command, which runs it on the CommandWorker with a ClockSession. Log lines and values come back
 * through the worker's post, and the finish callback runs after them on the window's thread. While
 * a command runs, set_busy disables the controls that could start another one or change the device
 * under it. The constructor builds the widgets first, then reads the port settings, opens the port
 * and creates the device object.
 */
#include "form1.h"

#include "bus_scan.h"
#include "clock_commands.h"
#include "com_form.h"
#include "command_worker.h"
#include "message_box.h"
#include "port_discovery.h"
#include "port_settings.h"
#include "ticks.h"
#include "traffic_log.h"
#include "ui_font.h"
#include "ui_place.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

namespace {
// The item index as the handlers pass it on: one byte, 0xFF when the text
// typed into the edit field is no item.
std::uint8_t item_byte(const QComboBox* c) { return std::uint8_t(item_index(c)); }

QComboBox* combo(QWidget* parent, const char* name, const QStringList& items, int selected, int l, int t, int w,
                 int h) {
    // The leading :: is needed: inside this namespace the plain name would find only this overload
    // and hide the global helper.
    QComboBox* c = ::combo(parent, name, items, l, t, w, h);
    c->setCurrentIndex(selected);
    return c;
}
}  // namespace

// The worker has no Qt parent and belongs to worker_ alone, so closeEvent and the destructor
// decide when it goes. FormCreate needs the widgets that build makes, because it fills the address
// list.
TForm1::TForm1(QWidget* parent) : QMainWindow(parent), worker_(std::make_unique<CommandWorker>()) {
    build();
    connect(worker_.get(), &CommandWorker::busyChanged, this, &TForm1::set_busy);
    FormCreate();
}

// Callbacks still waiting in the worker's outbox are dropped with the worker, so none of them
// reaches a widget during the teardown.
TForm1::~TForm1() {
    // A running command ends after its current exchange; then the port goes.
    worker_.reset();
    if (state.clock_port) port_close(state.clock_port);
}

void TForm1::closeEvent(QCloseEvent* e) {
    worker_.reset();  // the window closes when the command has let go of the line
    QMainWindow::closeEvent(e);
}

// worker_ is null once closeEvent has reset it, hence the first test.
bool TForm1::command_running() const { return worker_ && worker_->busy(); }

// Initial values are set before the signals are connected, so no handler runs during the build.
// Label3, for example, keeps its plain caption until the slider's value first changes.
void TForm1::build() {
    setObjectName("Form1");
    setWindowTitle(QString::fromUtf8("Программа настройки первичных часов"));
    setFont(ui_font(11));
    auto* client = new QWidget(this);
    client->setObjectName("Form1Client");
    setCentralWidget(client);
    move(190, 112);

    QMenu* file = menuBar()->addMenu(QString::fromUtf8("Файл"));
    file->setObjectName("N1");
    N2 = file->addAction(QString::fromUtf8("Выход"));
    N2->setObjectName("N2");
    QMenu* setup = menuBar()->addMenu(QString::fromUtf8("Настройка"));
    setup->setObjectName("COM1");
    N3 = setup->addAction(QString::fromUtf8("COM-порт"));
    N3->setObjectName("N3");
    ScanAction = setup->addAction(QString::fromUtf8("Поиск контроллеров"));
    ScanAction->setObjectName("ScanAction");

    // Label1 comes first so that the groups, which fill their background,
    // cover it where they overlap.
    Label1 = place<QLabel>(client, "Label1", 8, 384, 5, 24);
    Label1->setFont(ui_font(19));

    Button1 = button(client, "Button1", "Произвести настройку", 8, 8, 241, 49);
    // Below the large button, clear of the clock label: what the set did.
    ResultLine = place<QLabel>(client, "ResultLine", 8, 64, 560, 20);
    ResultLine->setText("");
    QFont big = ui_font(16);
    big.setBold(true);
    Button1->setFont(big);
    chb_en_ch = check(client, "chb_en_ch", "Дополнительно", 8, 232, 105, 17);
    Label2 = label(client, "Label2", "Адрес", 16, 16, 31, 13);
    Comb_adr = combo(client, "Comb_adr", {}, -1, 56, 8, 57, 21);
    Label3 = label(client, "Label3", "Яркость", 136, 0, 43, 13);
    Track_intesive = place<QSlider>(client, "Track_intesive", 128, 12, 161, 29);
    Track_intesive->setOrientation(Qt::Horizontal);
    // The slider clamps every value to this range, so Button_zadatClick can only pass on 4 to 7.
    Track_intesive->setRange(4, 7);
    Track_intesive->setValue(4);
    Track_intesive->setTickInterval(1);
    Track_intesive->setTickPosition(QSlider::TicksBelow);
    Track_intesive->setPageStep(1);
    Button_zadat = button(client, "Button_zadat", "Задать", 136, 48, 105, 17);
    time_date = button(client, "time_date", "Время и дата", 8, 48, 105, 25);
    Label4 = label(client, "Label4", "Звук", 8, 96, 24, 13);
    ButtonSoundOn = button(client, "ButtonSoundOn", "вкл", 40, 96, 49, 17);
    ButtonSoundOff = button(client, "ButtonSoundOff", "выкл", 96, 96, 49, 17);
    Label5 = label(client, "Label5", "Режим Сервера(передача в USB)", 8, 120, 168, 13);
    ButtonServerOn = button(client, "ButtonServerOn", "вкл", 192, 120, 49, 17);
    ButtonServerOff = button(client, "ButtonServerOff", "выкл", 248, 120, 49, 17);
    ButtonReadDateTime = button(client, "ButtonReadDateTime", "Прочитать время и дату ", 8, 152, 145, 33);
    ButtonReadEeprom = button(client, "ButtonReadEeprom", "Читать EEPROM", 184, 152, 121, 33);
    Label7 = label(client, "Label7", "Часовой пояс", 8, 208, 71, 13);
    QStringList hours;
    // The item index equals the hour offset. There are exactly 16 items, so the low four bits of a
    // value always name a valid one, which ButtonReadEepromClick relies on.
    for (int i = 0; i <= 15; ++i) hours << QString("+%1").arg(i);
    ComboBoxHour = combo(client, "ComboBoxHour", hours, 3, 88, 200, 49, 21);
    Button6 = button(client, "Button6", "Установить", 144, 200, 75, 17);
    CheckBox1 = check(client, "CheckBox1", "Усилитель", 232, 232, 97, 17);
    LogMemo = place<QPlainTextEdit>(client, "LogMemo", 320, 8, 185, 209);
    LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    LogMemo->setPlainText("");
    LogMemo->setTabChangesFocus(true);  // Tab moves on: a keyboard can leave the box

    GroupBox1 = place<QGroupBox>(client, "GroupBox1", 232, 256, 209, 153);
    GroupBox1->setTitle(QString::fromUtf8("Каналы"));
    GroupBox1->setAutoFillBackground(true);
    // Box k stands for bit k of the channel mask and is labelled k + 1: k = 0 is channel 1, and k
    // = 7 is channel 8 at height 16 + 16 * 7 = 128.
    for (int k = 0; k < 8; ++k) {
        const QByteArray name = "CheckBox_kan" + QByteArray::number(k + 1);
        CheckBox_kan[size_t(k)] = check(GroupBox1, name.constData(), "", 8, 16 + 16 * k, 33, 17);
        CheckBox_kan[size_t(k)]->setText(QString::number(k + 1));
    }
    Button2 = button(GroupBox1, "Button2", "Прочитать", 48, 24, 65, 25);
    Button3 = button(GroupBox1, "Button3", "Записать", 48, 64, 65, 25);
    Label6 = label(GroupBox1, "Label6", "Выход", 128, 16, 32, 13);
    Button4 = button(GroupBox1, "Button4", "Прямой", 128, 32, 65, 17);
    Button5 = button(GroupBox1, "Button5", "Инверсный", 128, 48, 65, 17);

    GroupBox2 = place<QGroupBox>(client, "GroupBox2", 8, 256, 217, 209);
    GroupBox2->setTitle(QString::fromUtf8("Смещение"));
    GroupBox2->setAutoFillBackground(true);
    Label8 = label(GroupBox2, "Label8", "Канал", 16, 16, 31, 13);
    // Index 0 is "all" and index n is channel n, so SmeshWriteButClick can pass the index on as it
    // is.
    QStringList channels = {QString::fromUtf8("все")};
    for (int i = 1; i <= 8; ++i) channels << QString::number(i);
    KanalSmeshCB = combo(GroupBox2, "KanalSmeshCB", channels, 0, 16, 32, 57, 21);
    Label9 = label(GroupBox2, "Label9", "Смещение", 80, 16, 54, 13);
    // Here too the index is the value that is sent: 0 for "off", otherwise 1 to 23.
    QStringList offsets = {"off"};
    for (int i = 1; i <= 23; ++i) offsets << QString::number(i);
    SmeshCB = combo(GroupBox2, "SmeshCB", offsets, 0, 80, 32, 65, 21);
    SmeshMemo = place<QPlainTextEdit>(GroupBox2, "SmeshMemo", 16, 64, 129, 129);
    SmeshMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    SmeshMemo->setTabChangesFocus(true);
    SmeshWriteBut = button(GroupBox2, "SmeshWriteBut", "Записать", 152, 32, 57, 17);
    SmeshReadBut = button(GroupBox2, "SmeshReadBut", "Прочитать", 152, 176, 57, 17);

    // The basic view.
    for (QWidget* w : std::initializer_list<QWidget*>{Label2, Comb_adr, Label3, Track_intesive, Button_zadat, time_date,
                                                      Label4, ButtonSoundOn, ButtonSoundOff, Label5, ButtonServerOn,
                                                      ButtonServerOff, ButtonReadDateTime, ButtonReadEeprom, Label7,
                                                      ComboBoxHour, Button6, CheckBox1, LogMemo, GroupBox1, GroupBox2})
        w->setVisible(false);

    // Keyboard focus order.
    QWidget* order[] = {Button1, chb_en_ch, time_date, Track_intesive, Button_zadat, LogMemo, Comb_adr, ButtonSoundOn,
                        ButtonSoundOff, ButtonServerOn, ButtonServerOff, ButtonReadDateTime, ButtonReadEeprom,
                        CheckBox1, ComboBoxHour, Button6};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
    setTabOrder(Button6, KanalSmeshCB);
    setTabOrder(KanalSmeshCB, SmeshCB);
    setTabOrder(SmeshCB, SmeshMemo);
    setTabOrder(SmeshMemo, SmeshWriteBut);
    setTabOrder(SmeshWriteBut, SmeshReadBut);
    QWidget* group1[] = {CheckBox_kan[0], CheckBox_kan[1], CheckBox_kan[2], CheckBox_kan[3], CheckBox_kan[4],
                         CheckBox_kan[5], CheckBox_kan[6], CheckBox_kan[7], Button2, Button3, Button4, Button5};
    // setTabOrder puts its second widget directly behind the first. The channel group is thereby
    // inserted between ButtonReadEeprom and CheckBox1, and the call after the loop joins the chain
    // again.
    setTabOrder(ButtonReadEeprom, group1[0]);
    for (size_t i = 0; i + 1 < std::size(group1); ++i) setTabOrder(group1[i], group1[i + 1]);
    setTabOrder(group1[std::size(group1) - 1], CheckBox1);
    // Enter presses the focused button too, as Space does.
    for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(true);

    // The client area: the window design's places plus the menu bar.
    resize(584, 496 + menuBar()->sizeHint().height() - 19);

    // The clock label changes on the PC's second: the timer is armed anew
    // for the start of each next second, so it neither lags nor drifts.
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setSingleShot(true);
    Timer1->setTimerType(Qt::PreciseTimer);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    arm_clock_timer();

    // The clicked signal comes from the user or from click(), not from setChecked, so code that
    // unticks a box must update what depends on it.
    connect(chb_en_ch, &QCheckBox::clicked, this, &TForm1::chb_en_chClick);
    connect(CheckBox1, &QCheckBox::clicked, this, &TForm1::CheckBox1Click);
    // valueChanged also fires when code moves the slider, so the caption follows a value read from
    // the EEPROM.
    connect(Track_intesive, &QSlider::valueChanged, this, &TForm1::Track_intesiveChange);
    // activated and textEdited report the user's actions only. Code that calls setCurrentIndex on
    // this box has to set the device address itself, as FormCreate and ScanClick do.
    connect(Comb_adr, &QComboBox::activated, this, &TForm1::Comb_adrChange);
    connect(Comb_adr->lineEdit(), &QLineEdit::textEdited, this, &TForm1::Comb_adrChange);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(N2, &QAction::triggered, this, &QWidget::close);
    connect(N3, &QAction::triggered, this, &TForm1::N3Click);
    connect(ScanAction, &QAction::triggered, this, &TForm1::ScanClick);
    connect(ButtonSoundOn, &QPushButton::clicked, this, &TForm1::ButtonSoundOnClick);
    connect(ButtonSoundOff, &QPushButton::clicked, this, &TForm1::ButtonSoundOffClick);
    connect(ButtonServerOn, &QPushButton::clicked, this, &TForm1::ButtonServerOnClick);
    connect(ButtonServerOff, &QPushButton::clicked, this, &TForm1::ButtonServerOffClick);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button_zadat, &QPushButton::clicked, this, &TForm1::Button_zadatClick);
    connect(ButtonReadDateTime, &QPushButton::clicked, this, &TForm1::ButtonReadDateTimeClick);
    connect(time_date, &QPushButton::clicked, this, &TForm1::time_dateClick);
    connect(ButtonReadEeprom, &QPushButton::clicked, this, &TForm1::ButtonReadEepromClick);
    connect(SmeshWriteBut, &QPushButton::clicked, this, &TForm1::SmeshWriteButClick);
    connect(SmeshReadBut, &QPushButton::clicked, this, &TForm1::SmeshReadButClick);
}

// A failure here does not stop the program: settings that cannot be read are replaced by defaults,
// and a port that does not open leaves the window usable, so that another can be chosen in the
// port dialog.
void TForm1::FormCreate() {
    port_system_init();
    port_enumerate();
    if (!port_settings_read()) {
        message_boxes().error(this, QString::fromUtf8("Ошибка"),
                              QString::fromUtf8("Ошибка чтения файла com.ini - Настройки порта сброшены на стандартные "
                                                "(COM1, скорость 4800, 8 бит, 1 стоп-бит)"));
        port_settings_write_default();
        // The defaults are read back from the file, so that the table is filled the same way as on
        // an ordinary start.
        port_settings_read();
    }
    if (!open_configured_port())
        message_boxes().error(this, QString::fromUtf8("Ошибка"), QString::fromUtf8("Ошибка открытия порта"));
    log_port_mask = 0xFF;
    QStringList addresses;
    // The texts are two hexadecimal digits, and the index is the address itself: address 17 is
    // shown as "11", address 255 as "FF".
    for (int i = 0; i < 256; ++i) addresses << QString("%1").arg(i, 2, 16, QChar('0')).toUpper();
    Comb_adr->addItems(addresses);
    Comb_adr->setCurrentIndex(17);
    state.clock_port = 1;
    // session() dereferences this pointer without a test, so the device has to exist before the
    // first command.
    state.clock_device = std::make_unique<RunningTable>(state.clock_port, 1, 20);
    // This matches the item selected above; setCurrentIndex does not call Comb_adrChange.
    state.clock_device->address = 17;
}

// Returns true only when the port is open and its line settings are applied. A missing port or a
// failed open shows its own message here, and FormCreate then adds the general one.
bool TForm1::open_configured_port() {
    const PortSettings& s = port_settings_table[0];
    // Names that the list of ports present cannot hold are opened as they
    // are: the dummy port, TCP ports and device paths.
    if (!port_name_is_unlisted_kind(s.name) && !port_exists(s.name)) {
        message_boxes().error(this, QString::fromUtf8("Ошибка COM-порт"),
                              QString::fromUtf8("Порта нет в системе, откройте другой порт!"));
        state.port_ready = false;
        return false;
    }
    const PortError r = port_open(&state.clock_port, s.name);
    if (r != PortOk) {
        state.port_ready = false;
        message_boxes().error(this, QString::fromUtf8("Ошибка COM-порт"), port_open_error_text(r));
        return false;
    }
    // A speed of 0 leaves the line settings unapplied and counts as a failure.
    if (s.speed == 0 || state.clock_port == 0) return false;
    port_settings_apply(state.clock_port, s);
    state.port_ready = true;
    return true;
}

void TForm1::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Qt sends a show event each time the window appears again; FormShow is wanted for the first
    // one only.
    if (!shown_once_) {
        shown_once_ = true;
        FormShow();
    }
}

void TForm1::FormShow() {
    // Button2Click and Button3Click reach the channel boxes through this array, and entry k must
    // stay bit k of their mask.
    for (size_t k = 0; k < 8; ++k) channel_check_boxes[k] = CheckBox_kan[k];
}

void TForm1::chb_en_chClick() {
    const bool extended = chb_en_ch->isChecked();
    // GroupBox1 is absent from this list because its visibility depends on CheckBox1 and not on
    // the view alone.
    for (QWidget* w : std::initializer_list<QWidget*>{CheckBox1, Comb_adr, Label2, time_date, Label3, Track_intesive,
                                                      Button_zadat, LogMemo, ButtonSoundOn, ButtonSoundOff,
                                                      ButtonServerOn, ButtonServerOff, Label5, Label4,
                                                      ButtonReadEeprom, ButtonReadDateTime, Label7, ComboBoxHour,
                                                      Button6, GroupBox2})
        w->setVisible(extended);
    // setChecked does not emit clicked, so CheckBox1Click does not run and the group has to be
    // hidden here. Otherwise the channels would stay visible in the basic view.
    if (!extended) {
        CheckBox1->setChecked(false);
        GroupBox1->setVisible(false);
    }
    // The large button and the result line belong to the basic view. In the extended view the
    // result text is still set, but on a hidden label.
    Button1->setVisible(!extended);
    ResultLine->setVisible(!extended);
}

void TForm1::CheckBox1Click() { GroupBox1->setVisible(CheckBox1->isChecked()); }

void TForm1::Timer1Timer() {
    const QDateTime now = QDateTime::currentDateTime();
    Label1->setText(now.toString("dd.MM.yyyy    hh:mm:ss"));
    // build makes the label only 5 pixels wide, so it has to grow to fit the text.
    Label1->adjustSize();
    // Timer1 is single-shot; without this call the clock would stop after one update.
    arm_clock_timer();
}

void TForm1::arm_clock_timer() {
    // One millisecond past the edge, so that the label never shows the old
    // second when the timer fires on the dot.
    const int into_second = QTime::currentTime().msec();
    // At 250 ms into a second this waits 1000 - 250 + 1 = 751 ms, which ends 1 ms into the next
    // one.
    Timer1->start(1000 - into_second + 1);
}

void TForm1::Track_intesiveChange() {
    Label3->setText(QString::fromUtf8("Яркость - %1").arg(Track_intesive->value()));
    Label3->adjustSize();
}

// The new address takes effect at once, without a command. Text that matches no item gives 0xFF,
// the same byte as the last item of the list.
void TForm1::Comb_adrChange() {
    if (state.clock_device) state.clock_device->address = item_byte(Comb_adr);
}

// click() works on a hidden button but does nothing on a disabled one, so the basic view uses the
// same path as time_date and is held back in the same way while a command runs.
void TForm1::Button1Click() { time_date->click(); }

// Runs on the window's thread at the start and end of each command, through busyChanged. TComForm
// reads command_running before it reopens the port, which covers a port dialog that is already
// open.
void TForm1::set_busy(bool busy) {
    state.command_running = busy;
    // Clicks while a command runs have nothing to start: the command
    // controls and the port dialog wait, and the cursor says why.
    for (QPushButton* b : centralWidget()->findChildren<QPushButton*>()) b->setEnabled(!busy);
    // Comb_adrChange writes into the device object that the running command is using, so the
    // address must not change now.
    Comb_adr->setEnabled(!busy);
    N3->setEnabled(!busy);
    ScanAction->setEnabled(!busy);
    // Override cursors form a stack, so each call with true needs one with false to bring the
    // normal cursor back.
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TForm1::command(std::function<DeviceResult(const ClockSession&)> job, std::function<void(DeviceResult)> finish) {
    ResultLine->clear();  // the result line speaks of the last command only
    // Job and finish callback both run after this function has returned, on different threads, so
    // they share the result through a shared pointer.
    auto result = std::make_shared<DeviceResult>(Ok);
    const ClockSession s = session();
    // The job must not touch a widget. The finish callback may: it runs on the window's thread
    // once every line the job posted has been shown.
    worker_->run([s, job, result] { *result = job(s); },
                 [finish, result] {
                     if (finish) finish(*result);
                 });
}

void TForm1::N3Click() {
    if (ComForm) ComForm->exec();
}

// Asks the addresses on the bus in turn, logs each controller that answers and selects the first
// one found. The line timing is worked out here, on the window's thread, before the job starts.
void TForm1::ScanClick() {
    const PortSettings& p = port_settings_table[0];
    const LineTiming timing = line_timing(state.clock_port, p.speed, p.data_bits, p.parity, p.stop_bits);
    // -1 means that nothing was found; 0 would not do, because it is an address that the scan
    // asks.
    auto first = std::make_shared<int>(-1);
    auto count = std::make_shared<int>(0);
    CommandWorker* worker = worker_.get();
    command(
        [this, worker, timing, first, count](const ClockSession& s) -> DeviceResult {
            if (!s.port_ready) {
                s.log("COM-порт закрыт");
                return kNotSent;
            }
            s.log("Поиск контроллеров..");
            ScanHooks hooks;
            hooks.stop = s.stop;
            // The hook is called from the job, so the progress text is posted to the window
            // instead of being set directly.
            hooks.asking = [this, worker](int address) {
                worker->post([this, address] {
                    show_result_line(QString::fromUtf8("Поиск контроллеров: адрес %1 из 0..239").arg(address), "#404040");
                });
            };
            // Holding the session by reference is fine here, because the hooks live no longer than
            // this call of the job.
            hooks.found = [&s, first, count](const FoundController& c) {
                // Only the first hit is kept for the address box, while the count goes on.
                if (*first < 0) *first = c.address;
                ++*count;
                char line[96];
                // The address appears in decimal and hexadecimal, for example "17 (11)", to match
                // the texts in the address box.
                std::snprintf(line, sizeof line, "Найден контроллер: адрес %u (%02X), идентификатор %02X %02X %02X",
                              c.address, c.address, c.identity[0], c.identity[1], c.identity[2]);
                s.log(line);
            };
            scan_bus(s.device, timing, ScanRange{}, hooks);
            // This line is the last one logged, so the finish callback finds it in last_line_ and
            // shows it as the result.
            s.log(*count ? "Найдено контроллеров: " + std::to_string(*count) : std::string("Контроллеры не найдены"));
            return *count ? DeviceResult(Ok) : DeviceResult(ReplyTimeout);
        },
        [this, first, count](DeviceResult) {
            if (*first >= 0) {
                // The index is the address. The handler is called by hand because setCurrentIndex
                // does not emit activated.
                Comb_adr->setCurrentIndex(*first);
                Comb_adrChange();
            }
            // With a closed port the count is still 0, so the message about it is shown in red as
            // well.
            show_result_line(QString::fromStdString(last_line_), *count ? "#1b7a1b" : "#b00020");
        });
}

ClockSession TForm1::session() {
    // The command runs on the worker: each line is posted to the window's
    // thread as it is produced, and kept as the command's last word.
    // The worker outlives every command it runs; worker_ itself is cleared
    // while it is being destroyed, so the commands hold the worker directly.
    CommandWorker* worker = worker_.get();
    // last_line_ is written on the worker and read by finish callbacks on the window's thread. The
    // mutex taken in post and drain puts the write before the read.
    return ClockSession{*state.clock_device, state.port_ready,
                        [this, worker](const std::string& l) {
                            last_line_ = l;
                            worker->post([this, text = QString::fromStdString(l)] { LogMemo->appendPlainText(text); });
                        },
                        worker->stop_flag()};
}

// Sets a widget, so it must run on the window's thread; jobs reach it by posting.
void TForm1::show_result_line(const QString& text, const char* color) {
    ResultLine->setStyleSheet(QString("color: %1; font-weight: bold;").arg(color));
    ResultLine->setText(text);
}

// The handlers without a finish callback report through the log only.
void TForm1::ButtonSoundOnClick() { command([](const ClockSession& s) { return run_sound(s, true); }); }
void TForm1::ButtonSoundOffClick() { command([](const ClockSession& s) { return run_sound(s, false); }); }
void TForm1::ButtonServerOnClick() { command([](const ClockSession& s) { return run_server_mode(s, true); }); }
void TForm1::ButtonServerOffClick() { command([](const ClockSession& s) { return run_server_mode(s, false); }); }
// The flag means inverted output: false for "Прямой", true for "Инверсный".
void TForm1::Button4Click() { command([](const ClockSession& s) { return run_polarity(s, false); }); }
void TForm1::Button5Click() { command([](const ClockSession& s) { return run_polarity(s, true); }); }
void TForm1::Button6Click() {
    // The box is read here, because the job runs on another thread. "+3" is item 3 and is passed
    // on as 3.
    const std::uint8_t zone = item_byte(ComboBoxHour);
    command([zone](const ClockSession& s) { return run_time_zone(s, zone); });
}
void TForm1::Button_zadatClick() {
    const auto level = std::uint8_t(Track_intesive->value());
    command([level](const ClockSession& s) { return run_brightness(s, level); });
}
void TForm1::ButtonReadDateTimeClick() { command([](const ClockSession& s) { return run_read_time(s); }); }

// Sends the time and shows the outcome on the result line, which is all that the basic view has to
// report with.
void TForm1::time_dateClick() {
    const PortSettings& p = port_settings_table[0];
    const LineTiming timing = line_timing(state.clock_port, p.speed, p.data_bits, p.parity, p.stop_bits);
    // run_set_clock gets this object to fill, and the finish callback prints it after success.
    auto sent = std::make_shared<ClockTime>();
    command([timing, sent](const ClockSession& s) { return run_set_clock(s, timing, sent.get()); },
            [this, sent](DeviceResult r) {
                // The basic view shows the handler's own last line.
                const QString line = QString::fromStdString(last_line_);
                // On success the time is appended to the last logged line, with leading zeros, in
                // the form "  09:05:00 01.02.2030". On failure the last line stands alone, or the
                // text for the result code when that line is empty; a code without a text gives an
                // empty line.
                if (r == Ok)
                    show_result_line(line + QString::asprintf("  %02d:%02d:%02d %02d.%02d.%04d", sent->hour, sent->minute,
                                                              sent->second, sent->day, sent->month, sent->year),
                                     "#1b7a1b");
                else
                    show_result_line(line.isEmpty() ? QString::fromUtf8(device_result_text(r) ? device_result_text(r) : "")
                                                    : line,
                                     "#b00020");
            });
    // This has to follow command(), which clears the result line. It cannot overwrite the outcome,
    // because the finish callback waits for the event loop of this same thread.
    show_result_line(QString::fromUtf8("Запись времени в контроллер…"), "#404040");
}

void TForm1::Button3Click() {
    // Channel 1 is bit 0: with channels 1 and 3 ticked, the mask is 1 + 4 = 5.
    std::uint8_t mask = 0;
    for (size_t k = 0; k < 8; ++k)
        if (channel_check_boxes[k] && channel_check_boxes[k]->isChecked()) mask = std::uint8_t(mask | (1u << k));
    command([mask](const ClockSession& s) { return run_write_channels(s, mask); });
}

void TForm1::Button2Click() {
    // The job fills the mask on the worker, and the finish callback reads it later on the window's
    // thread.
    auto mask = std::make_shared<std::uint8_t>(0);
    command([mask](const ClockSession& s) { return run_read_channels(s, *mask); },
            [this, mask](DeviceResult r) {
                // After a failed read the boxes keep their state, so an empty mask is not mistaken
                // for an answer.
                if (r != Ok) return;
                // A mask of 0x81 ticks channels 1 and 8 and clears the others.
                for (size_t k = 0; k < 8; ++k)
                    if (channel_check_boxes[k]) channel_check_boxes[k]->setChecked(*mask & (1u << k));
            });
}

void TForm1::ButtonReadEepromClick() {
    command([this, worker = worker_.get()](const ClockSession& s) {
        return run_read_eeprom(s, [this, worker](int cell, std::uint8_t value) {
            // The controls are the window's: the values are posted there,
            // ahead of the cell's log line.
            worker->post([this, cell, value] {
                if (cell == 7) Track_intesive->setValue(value & 0x0F);  // the range keeps it within 4..7
                // Only the low four bits are used: 0x23 selects item 3, "+3". The box has no
                // handler connected, so this starts no command.
                if (cell == 6) ComboBoxHour->setCurrentIndex(value & 0x0F);
            });
        });
    });
}

void TForm1::SmeshWriteButClick() {
    // Both boxes are read before the job starts. Channel item 0 addresses all channels, and offset
    // item 0 is "off"; a text that is no item goes on as 0xFF.
    const std::uint8_t channel = item_byte(KanalSmeshCB), value = item_byte(SmeshCB);
    command([channel, value](const ClockSession& s) { return run_write_offset(s, channel, value); });
}

void TForm1::SmeshReadButClick() {
    // The memo is emptied before the command starts, so it holds the offsets of one reading only.
    SmeshMemo->clear();
    command([this, worker = worker_.get()](const ClockSession& s) {
        // The offset lines go to their own memo through this callback, apart from the session's
        // log, and keep their order because post is a queue.
        return run_read_offsets(s, [this, worker](const std::string& l) {
            worker->post([this, text = QString::fromStdString(l)] { SmeshMemo->appendPlainText(text); });
        });
    });
}
