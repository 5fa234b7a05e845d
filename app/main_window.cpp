/*
 * Builds the clock-setup window and turns its controls into controller commands that run on a
 * worker thread. Construction makes only the basic view; the first paint event then schedules the
 * extended view, the after_first_frame hook and the opening of the port. A command handler reads
 * its controls on the window's thread, puts the values into a job and gives it to command(), which
 * runs it with a ClockSession made from state. Jobs do not touch widgets: they post text and
 * values back to the window's thread, and an optional finish function shows the outcome. Code that
 * needs a control of the extended view must call build_extended_view() first, since those pointers
 * are set only there.
 */
#include "main_window.h"
#include "ui_text.h"

#include "bus_scan.h"
#include "clock_commands.h"
#include "port_dialog.h"
#include "command_worker.h"
#include "message_box.h"
#include "port_discovery.h"
#include "port_settings.h"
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

#include <cerrno>
#include <cstring>

namespace {
// The item index as the handlers pass it on: one byte, 0xFF when the text
// typed into the edit field is no item.
std::uint8_t item_byte(const QComboBox* c) { return std::uint8_t(item_index(c)); }

// Adds a starting choice to the shared combo helper. An index of -1 leaves nothing chosen, as for
// the address box, which is created without items and filled in start_up().
QComboBox* combo(QWidget* parent, const char* name, const QStringList& items, int selected, int l, int t, int w,
                 int h) {
    QComboBox* c = ::combo(parent, name, items, l, t, w, h);
    c->setCurrentIndex(selected);
    return c;
}
}  // namespace

// set_busy() touches controls of the extended view, so a command may start only after
// build_extended_view(). The basic view's ways in, on_setup() and on_scan(), call it before they
// start anything.
MainWindow::MainWindow(QWidget* parent, StartUp how)
    : QMainWindow(parent), how_(how), worker_(std::make_unique<CommandWorker>()) {
    build();
    connect(worker_.get(), &CommandWorker::busyChanged, this, &MainWindow::set_busy);
}

bool MainWindow::event(QEvent* e) {
    // The window shows its first frame before the extended view, hidden in
    // it, is built, and before the start-up's slower steps (the list of
    // ports, the USB library, opening the port) and their boxes: they run
    // right after it.
    if (e->type() == QEvent::Paint && !start_up_scheduled_) {
        // Set before the timer is queued, so a second paint that arrives ahead of the queued steps
        // does not schedule them again.
        start_up_scheduled_ = true;
        // A zero timer fires from the event loop, after this paint event has been handled. With
        // the window as context object, the steps are dropped if the window is destroyed first.
        QTimer::singleShot(0, this, [this] {
            // The order matters: start_up() fills the address box made here and the port list of
            // the dialog that the hook attaches.
            build_extended_view();
            if (after_first_frame) after_first_frame();
            start_up();
            started_up_ = true;
            // Comes last because it needs first_start_, decided in start_up(), and the dialog
            // attached by the hook.
            guide_first_start();
        });
    }
    return QMainWindow::event(e);
}

MainWindow::~MainWindow() {
    // A running command ends after its current exchange; then the port goes.
    worker_.reset();
    // Closed only after the worker is gone, because a job still in its last exchange would be
    // using this link.
    link_close(state.link);
}

void MainWindow::closeEvent(QCloseEvent* e) {
    worker_.reset();  // the window closes when the command has let go of the line
    QMainWindow::closeEvent(e);
}

// worker_ is null once the window has closed, and also while the worker is being destroyed, so the
// pointer is tested first; the answer is then false.
bool MainWindow::command_running() const { return worker_ && worker_->busy(); }

// Makes the menus and the basic view only. The extended controls are left to
// build_extended_view(), so that they do not delay the first frame.
void MainWindow::build() {
    setObjectName("Form1");
    setWindowTitle(qtext("Программа настройки первичных часов"));
    setFont(ui_font(11));
    auto* client = new QWidget(this);
    client->setObjectName("Form1Client");
    setCentralWidget(client);
    move(190, 112);

    QMenu* file = menuBar()->addMenu(qtext("Файл"));
    file->setObjectName("N1");
    save_profile_action = file->addAction(qtext("Сохранить настройки контроллера…"));
    save_profile_action->setObjectName("SaveProfileAction");
    load_profile_action = file->addAction(qtext("Загрузить настройки в контроллер…"));
    load_profile_action->setObjectName("LoadProfileAction");
    file->addSeparator();
    exit_action = file->addAction(qtext("Выход"));
    exit_action->setObjectName("N2");
    QMenu* setup = menuBar()->addMenu(qtext("Настройка"));
    setup->setObjectName("COM1");
    port_settings_action = setup->addAction(qtext("COM-порт"));
    port_settings_action->setObjectName("N3");
    scan_action = setup->addAction(qtext("Поиск контроллеров"));
    scan_action->setObjectName("ScanAction");
    scan_speeds_action = setup->addAction(qtext("Поиск контроллеров на всех скоростях"));
    scan_speeds_action->setObjectName("ScanSpeedsAction");

    // clock_label comes first so that the groups, which fill their background,
    // cover it where they overlap.
    clock_label = place<QLabel>(client, "Label1", 8, 384, 5, 24);
    clock_label->setFont(ui_font(19));

    setup_button = button(client, "Button1", "Произвести настройку", 8, 8, 241, 49);
    // Below the large button, clear of the clock label: what the set did.
    result_line = place<QLabel>(client, "ResultLine", 8, 64, 560, 20);
    result_line->setText("");
    QFont big = ui_font(16);
    big.setBold(true);
    setup_button->setFont(big);
    extended_check = check(client, "chb_en_ch", "Дополнительно", 8, 232, 105, 17);
    // The client area: the window design's places plus the menu bar.
    resize(584, 496 + menuBar()->sizeHint().height() - 19);

    // The clock label changes on the PC's second: the timer is armed anew
    // for the start of each next second, so it neither lags nor drifts.
    clock_timer = new QTimer(this);
    clock_timer->setObjectName("Timer1");
    clock_timer->setSingleShot(true);
    clock_timer->setTimerType(Qt::PreciseTimer);
    connect(clock_timer, &QTimer::timeout, this, &MainWindow::on_clock_tick);
    // The timer is single-shot, so this arms just the first tick; on_clock_tick() arms each one
    // after it.
    arm_clock_timer();

    connect(extended_check, &QCheckBox::clicked, this, &MainWindow::on_extended_toggled);
    connect(setup_button, &QPushButton::clicked, this, &MainWindow::on_setup);
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    connect(port_settings_action, &QAction::triggered, this, &MainWindow::on_port_settings);
    // Both scan actions share one handler; the flag chooses between the line's present speed and a
    // sweep over several speeds.
    connect(scan_action, &QAction::triggered, this, [this] { on_scan(false); });
    connect(scan_speeds_action, &QAction::triggered, this, [this] { on_scan(true); });
    connect(save_profile_action, &QAction::triggered, this, &MainWindow::on_save_profile);
    connect(load_profile_action, &QAction::triggered, this, &MainWindow::on_load_profile);
}

// The extended view, hidden until "Дополнительно" is ticked: built right
// after the first frame, or sooner when a control of the basic view needs it.
void MainWindow::build_extended_view() {
    // Several paths ask for the extended view and whichever comes first builds it. Later calls
    // must stop here, or every control would be created and connected twice.
    if (extended_built_) return;
    extended_built_ = true;
    QWidget* client = centralWidget();
    // The groups are created after the other controls because later siblings are stacked on top,
    // which lets their filled background cover what they overlap.
    place_extended_controls(client);
    place_channels_group(client);
    place_offsets_group(client);
    hide_extended_view_controls();
    order_extended_focus();
    connect_extended_view();
}

// The controls of the extended view outside the two groups.
void MainWindow::place_extended_controls(QWidget* client) {
    address_label = label(client, "Label2", "Адрес", 16, 16, 31, 13);
    address_box = combo(client, "Comb_adr", {}, -1, 56, 8, 57, 21);
    brightness_label = label(client, "Label3", "Яркость", 136, 0, 43, 13);
    brightness_slider = place<QSlider>(client, "Track_intesive", 128, 12, 161, 29);
    brightness_slider->setOrientation(Qt::Horizontal);
    // The slider clamps to this range, so a value set from code, such as one read from the EEPROM,
    // also ends up within 4..7.
    brightness_slider->setRange(4, 7);
    brightness_slider->setValue(4);
    brightness_slider->setTickInterval(1);
    brightness_slider->setTickPosition(QSlider::TicksBelow);
    brightness_slider->setPageStep(1);
    set_brightness_button = button(client, "Button_zadat", "Задать", 136, 48, 105, 17);
    set_time_button = button(client, "time_date", "Время и дата", 8, 48, 105, 25);
    sound_label = label(client, "Label4", "Звук", 8, 96, 24, 13);
    sound_on_button = button(client, "ButtonSoundOn", "вкл", 40, 96, 49, 17);
    sound_off_button = button(client, "ButtonSoundOff", "выкл", 96, 96, 49, 17);
    server_label = label(client, "Label5", "Режим Сервера(передача в USB)", 8, 120, 168, 13);
    server_on_button = button(client, "ButtonServerOn", "вкл", 192, 120, 49, 17);
    server_off_button = button(client, "ButtonServerOff", "выкл", 248, 120, 49, 17);
    read_time_button = button(client, "ButtonReadDateTime", "Прочитать время и дату ", 8, 152, 145, 33);
    read_eeprom_button = button(client, "ButtonReadEeprom", "Читать EEPROM", 184, 152, 121, 33);
    zone_label = label(client, "Label7", "Часовой пояс", 8, 208, 71, 13);
    QStringList hours;
    // The item index is itself the zone sent to the controller: item 0 is "+0" and item 15 is
    // "+15". Reordering the list or starting it elsewhere would change what on_set_zone() sends.
    for (int i = 0; i <= 15; ++i) hours << QString("+%1").arg(i);
    // Index 3 preselects "+3".
    zone_box = combo(client, "ComboBoxHour", hours, 3, 88, 200, 49, 21);
    set_zone_button = button(client, "Button6", "Установить", 144, 200, 75, 17);
    amplifier_check = check(client, "CheckBox1", "Усилитель", 232, 232, 97, 17);
    log_box = place<QPlainTextEdit>(client, "LogMemo", 320, 8, 185, 209);
    log_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Without wrapping, each logged line keeps to one row and long ones scroll sideways.
    log_box->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_box->setPlainText("");
    log_box->setTabChangesFocus(true);  // Tab moves on: a keyboard can leave the box
}

void MainWindow::place_channels_group(QWidget* client) {
    channels_group = place<QGroupBox>(client, "GroupBox1", 232, 256, 209, 153);
    channels_group->setTitle(qtext("Каналы"));
    channels_group->setAutoFillBackground(true);
    // Index k is also the bit number in the channel mask, while names and captions count from 1: k
    // = 7 gives CheckBox_kan8, caption "8", at a top of 16 + 16 * 7 = 128.
    for (int k = 0; k < 8; ++k) {
        const QByteArray name = "CheckBox_kan" + QByteArray::number(k + 1);
        channel_boxes[size_t(k)] = check(channels_group, name.constData(), nullptr, 8, 16 + 16 * k, 33, 17);
        channel_boxes[size_t(k)]->setText(QString::number(k + 1));
    }
    read_channels_button = button(channels_group, "Button2", "Прочитать", 48, 24, 65, 25);
    write_channels_button = button(channels_group, "Button3", "Записать", 48, 64, 65, 25);
    output_label = label(channels_group, "Label6", "Выход", 128, 16, 32, 13);
    polarity_direct_button = button(channels_group, "Button4", "Прямой", 128, 32, 65, 17);
    polarity_inverse_button = button(channels_group, "Button5", "Инверсный", 128, 48, 65, 17);
}

void MainWindow::place_offsets_group(QWidget* client) {
    offsets_group = place<QGroupBox>(client, "GroupBox2", 8, 256, 217, 209);
    offsets_group->setTitle(qtext("Смещение"));
    offsets_group->setAutoFillBackground(true);
    offset_channel_label = label(offsets_group, "Label8", "Канал", 16, 16, 31, 13);
    // "все" takes index 0, so for the others the index equals the channel number;
    // on_write_offset() sends the index as it is.
    QStringList channels = {qtext("все")};
    for (int i = 1; i <= 8; ++i) channels << QString::number(i);
    offset_channel_box = combo(offsets_group, "KanalSmeshCB", channels, 0, 16, 32, 57, 21);
    offset_value_label = label(offsets_group, "Label9", "Смещение", 80, 16, 54, 13);
    // The same scheme as for the channels: index 0 is "off", and indexes 1 to 23 equal the offset
    // they show.
    QStringList offsets = {"off"};
    for (int i = 1; i <= 23; ++i) offsets << QString::number(i);
    offset_value_box = combo(offsets_group, "SmeshCB", offsets, 0, 80, 32, 65, 21);
    offsets_box = place<QPlainTextEdit>(offsets_group, "SmeshMemo", 16, 64, 129, 129);
    offsets_box->setLineWrapMode(QPlainTextEdit::NoWrap);
    offsets_box->setTabChangesFocus(true);
    write_offset_button = button(offsets_group, "SmeshWriteBut", "Записать", 152, 32, 57, 17);
    read_offsets_button = button(offsets_group, "SmeshReadBut", "Прочитать", 152, 176, 57, 17);
}

// The first frame shows the basic view.
void MainWindow::hide_extended_view_controls() {
    // The element type is spelled out because the list mixes pointers to different widget classes,
    // from which no common type could be deduced. A new extended control has to be added here and,
    // unless another control reveals it, in on_extended_toggled() too.
    for (QWidget* w :
         std::initializer_list<QWidget*>{address_label,         address_box,        brightness_label, brightness_slider,
                                         set_brightness_button, set_time_button,    sound_label,      sound_on_button,
                                         sound_off_button,      server_label,       server_on_button, server_off_button,
                                         read_time_button,      read_eeprom_button, zone_label,       zone_box,
                                         set_zone_button,       amplifier_check,    log_box,          channels_group,
                                         offsets_group})
        w->setVisible(false);
}

// Chains the controls in the order Tab visits them. Each setTabOrder(a, b) puts b right after a,
// so the calls build on one another and their order counts.
void MainWindow::order_extended_focus() {
    QWidget* order[] = {setup_button,          extended_check,   set_time_button,   brightness_slider,
                        set_brightness_button, log_box,          address_box,       sound_on_button,
                        sound_off_button,      server_on_button, server_off_button, read_time_button,
                        read_eeprom_button,    amplifier_check,  zone_box,          set_zone_button};
    // Links neighbours, stopping one short of the end: 16 widgets give 15 pairs.
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
    // The offsets group continues the chain after the last control of the list above.
    setTabOrder(set_zone_button, offset_channel_box);
    setTabOrder(offset_channel_box, offset_value_box);
    setTabOrder(offset_value_box, offsets_box);
    setTabOrder(offsets_box, write_offset_button);
    setTabOrder(write_offset_button, read_offsets_button);
    QWidget* group1[] = {channel_boxes[0],     channel_boxes[1],      channel_boxes[2],       channel_boxes[3],
                         channel_boxes[4],     channel_boxes[5],      channel_boxes[6],       channel_boxes[7],
                         read_channels_button, write_channels_button, polarity_direct_button, polarity_inverse_button};
    // The channels group is spliced in between the EEPROM button and the amplifier box: first its
    // head is hung behind the button, then its members are linked, and at last its tail is joined
    // to the amplifier box.
    setTabOrder(read_eeprom_button, group1[0]);
    for (size_t i = 0; i + 1 < std::size(group1); ++i) setTabOrder(group1[i], group1[i + 1]);
    setTabOrder(group1[std::size(group1) - 1], amplifier_check);
    // Enter presses the focused button too, as Space does.
    for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(true);
}

void MainWindow::connect_extended_view() {
    // clicked is raised by the user's click and not by setChecked(), so code that changes this box
    // must update the channels group itself, as on_extended_toggled() does.
    connect(amplifier_check, &QCheckBox::clicked, this, &MainWindow::on_amplifier_toggled);
    // valueChanged is raised by setValue() too, so the caption also follows a brightness read from
    // the EEPROM. The starting value was set before this connection, so the label keeps its plain
    // caption until the first change.
    connect(brightness_slider, &QSlider::valueChanged, this, &MainWindow::on_brightness_moved);
    // activated reports the user's choice only. Code that calls setCurrentIndex() must bring the
    // device's address into line itself, as start_up() and on_scan() do.
    connect(address_box, &QComboBox::activated, this, &MainWindow::on_address_changed);
    // Typed text has a signal of its own, so the address follows every edit and not just a pick
    // from the list.
    connect(address_box->lineEdit(), &QLineEdit::textEdited, this, &MainWindow::on_address_changed);
    connect(sound_on_button, &QPushButton::clicked, this, &MainWindow::on_sound_on);
    connect(sound_off_button, &QPushButton::clicked, this, &MainWindow::on_sound_off);
    connect(server_on_button, &QPushButton::clicked, this, &MainWindow::on_server_on);
    connect(server_off_button, &QPushButton::clicked, this, &MainWindow::on_server_off);
    connect(polarity_direct_button, &QPushButton::clicked, this, &MainWindow::on_polarity_direct);
    connect(polarity_inverse_button, &QPushButton::clicked, this, &MainWindow::on_polarity_inverse);
    connect(set_zone_button, &QPushButton::clicked, this, &MainWindow::on_set_zone);
    connect(write_channels_button, &QPushButton::clicked, this, &MainWindow::on_write_channels);
    connect(read_channels_button, &QPushButton::clicked, this, &MainWindow::on_read_channels);
    connect(set_brightness_button, &QPushButton::clicked, this, &MainWindow::on_set_brightness);
    connect(read_time_button, &QPushButton::clicked, this, &MainWindow::on_read_time);
    connect(set_time_button, &QPushButton::clicked, this, &MainWindow::on_set_time);
    connect(read_eeprom_button, &QPushButton::clicked, this, &MainWindow::on_read_eeprom);
    connect(write_offset_button, &QPushButton::clicked, this, &MainWindow::on_write_offset);
    connect(read_offsets_button, &QPushButton::clicked, this, &MainWindow::on_read_offsets);
}

// Prepares the port and the device, once, from the timer set at the first paint. It goes on after
// a failure: the address list and the device are made whether or not a port was opened.
void MainWindow::start_up() {
    build_extended_view();
    port_system_init();
    port_enumerate();
    const bool read = port_settings_read() != 0;
    // A first start means that com.ini does not exist and that the caller asked for guidance. A
    // file that is there but cannot be read gives another error code and takes the branch with the
    // box and the defaults.
    first_start_ = !read && how_ == StartUp::GuideWhenNew && port_settings_read_error() == ENOENT;
    if (first_start_) {
        // Nothing to open yet: the dialog comes once the window shows.
    } else if (!read) {
        message_boxes().error(this, qtext("Ошибка"),
                              qtext("Ошибка чтения файла com.ini - Настройки порта сброшены на стандартные "
                                                "(COM1, скорость 4800, 8 бит, 1 стоп-бит)"));
        // Written and then read back, so that the port opened below gets its settings by the same
        // route as on an ordinary start.
        port_settings_write_default();
        port_settings_read();
    }
    // open_configured_port() has its own boxes for a missing port and for a failed opening; this
    // one follows them. On a first start nothing is opened, so no box appears.
    if (!first_start_ && !open_configured_port())
        message_boxes().error(this, qtext("Ошибка"), qtext("Ошибка открытия порта"));
    log_port_mask = 0xFF;
    QStringList addresses;
    // Two upper-case hex digits for each address, with the index equal to the address: 10 is shown
    // as "0A" and 17 as "11".
    for (int i = 0; i < 256; ++i) addresses << QString("%1").arg(i, 2, 16, QChar('0')).toUpper();
    address_box->addItems(addresses);
    address_box->setCurrentIndex(17);
    // The dialog lists the ports found just now.
    if (port_dialog) port_dialog->fill_port_list();
    // The device talks through port 1, whatever the opening gave.
    state.link.port = 1;
    state.clock_device = std::make_unique<RunningTable>(state.link.port);
    // Must match the item selected above, because setCurrentIndex() does not raise activated and
    // so on_address_changed() has not run.
    state.clock_device->address = 17;
}

// Opens the port of the first settings entry and returns true only when the link is ready.
// state.link is replaced on each path, so nothing of an earlier link stays in it.
bool MainWindow::open_configured_port() {
    const PortSettings& s = port_settings_table[0];
    // Names that the list of ports present cannot hold are opened as they
    // are: the dummy port, TCP ports and device paths.
    if (port_name_is_listed(s.name) && !port_exists(s.name)) {
        message_boxes().error(this, qtext("Ошибка COM-порт"),
                              qtext("Порта нет в системе, откройте другой порт!"));
        state.link = ClockLink{};
        return false;
    }
    state.link = link_open(s);
    if (state.link.error != PortOk) {
        message_boxes().error(this, qtext("Ошибка COM-порт"),
                              QString::fromStdString(link_error_text(state.link.error, s.name)));
        return false;
    }
    show_link_warning();
    return state.link.ready;
}

void MainWindow::show_link_warning() {
    if (state.link.warning.empty()) return;
    // The log box belongs to the extended view and must exist before a line can be added to it.
    build_extended_view();
    log_box->appendPlainText(QString::fromStdString(state.link.warning));
}

void MainWindow::guide_first_start() {
    // The dialog is missing when no after_first_frame hook attached one; the start then goes on
    // without a guide.
    if (first_start_ && port_dialog) port_dialog->show_first_start();
}

void MainWindow::attach_port_dialog(PortDialog* dialog) {
    port_dialog = dialog;
    // The dialog is passed along so that error boxes open over it and so that a successful first
    // start can close it.
    connect(dialog, &PortDialog::settings_chosen, this,
            [this, dialog](const PortSettings& chosen) { apply_port_settings(chosen, dialog); });
}

// Applies the user's choice from the port dialog. Saving and opening can fail independently, so
// each is checked and reported on its own.
void MainWindow::apply_port_settings(const PortSettings& chosen, QWidget* box_parent) {
    const LinkReconfigured r = link_reconfigure(state.link, chosen);
    if (r.save_error) {
        // The port is still reopened with the choice; only the file is old.
        message_boxes().error(box_parent, qtext("Ошибка"),
                              qtext("Настройки не сохранены в com.ini: ") +
                                  QString::fromUtf8(port_settings_error_text(r.save_error)));
    }
    if (state.link.error != PortOk) {
        QString text = QString::fromStdString(link_error_text(state.link.error, chosen.name));
        // A port that is not there: which ones are.
        if (const std::string advice = link_missing_advice(state.link.error, chosen.name); !advice.empty())
            text += "\n" + QString::fromStdString(advice);
        message_boxes().error(box_parent, qtext("Ошибка COM-порт"), text);
        // first_start_ stays true here, so the guide remains open and the user can pick another
        // port.
        return;
    }
    // Kept in a copy because the flag is cleared next, while the end of the method still has to
    // know whether to close the guide.
    const bool was_first_start = first_start_;
    first_start_ = false;
    show_link_warning();
    // The device talks through the number the port has now.
    if (state.clock_device) state.clock_device->port = state.link.port;
    // The first start's guide has done its work: it closes, and the window
    // is the user's (the dialog was modal to it).
    if (was_first_start)
        if (auto* guide = qobject_cast<QDialog*>(box_parent)) guide->accept();
}

void MainWindow::on_extended_toggled() {
    build_extended_view();
    const bool extended = extended_check->isChecked();
    // channels_group is left out on purpose: the amplifier box alone reveals it, so ticking
    // "Дополнительно" shows the offsets group but not the channels.
    for (QWidget* w :
         std::initializer_list<QWidget*>{amplifier_check,  address_box,       address_label,         set_time_button,
                                         brightness_label, brightness_slider, set_brightness_button, log_box,
                                         sound_on_button,  sound_off_button,  server_on_button,      server_off_button,
                                         server_label,     sound_label,       read_eeprom_button,    read_time_button,
                                         zone_label,       zone_box,          set_zone_button,       offsets_group})
        w->setVisible(extended);
    if (!extended) {
        amplifier_check->setChecked(false);
        // Hidden by hand because setChecked(false) does not raise clicked and
        // on_amplifier_toggled() is not called.
        channels_group->setVisible(false);
    }
    // The large button lies where the address box and its neighbours are placed, so the two views
    // must not be visible together.
    setup_button->setVisible(!extended);
    result_line->setVisible(!extended);
}

void MainWindow::on_amplifier_toggled() { channels_group->setVisible(amplifier_check->isChecked()); }

// Reads the PC clock anew instead of counting ticks, so a late timer or a changed clock is put
// right at the next tick.
void MainWindow::on_clock_tick() {
    const QDateTime now = QDateTime::currentDateTime();
    clock_label->setText(now.toString("dd.MM.yyyy    hh:mm:ss"));
    // The label does not grow with its text by itself; without this a wider text would be cut off.
    clock_label->adjustSize();
    arm_clock_timer();
}

void MainWindow::arm_clock_timer() {
    // One millisecond past the edge, so that the label never shows the old
    // second when the timer fires on the dot.
    const int into_second = QTime::currentTime().msec();
    // At 250 ms into the second the wait is 1000 - 250 + 1 = 751 ms. It ranges from 2 ms, at 999,
    // to 1001 ms, at 0, and so is never zero.
    clock_timer->start(1000 - into_second + 1);
}

void MainWindow::on_brightness_moved() {
    brightness_label->setText(qtext("Яркость - %1").arg(brightness_slider->value()));
    brightness_label->adjustSize();
}

void MainWindow::on_address_changed() {
    // The device exists only from the end of start_up(), hence the test. Text that matches no item
    // gives 0xFF, so the address can pass through that value while the user is still typing.
    if (state.clock_device) state.clock_device->address = item_byte(address_box);
}

void MainWindow::on_setup() {
    build_extended_view();
    // Goes through the button's own click, so the basic and the extended view share on_set_time().
    // click() works on a hidden button and does nothing on a disabled one.
    set_time_button->click();
}

void MainWindow::set_busy(bool busy) {
    // Kept in state as well, since the port dialog is built over the same state.
    state.command_running = busy;
    // Clicks while a command runs have nothing to start: the command
    // controls and the port dialog wait, and the cursor says why.
    for (QPushButton* b : centralWidget()->findChildren<QPushButton*>()) b->setEnabled(!busy);
    // The search above finds push buttons only, so the address box and the menu actions are
    // switched one by one. A new way to start a command needs a line here if it is not a push
    // button of the central widget.
    address_box->setEnabled(!busy);
    port_settings_action->setEnabled(!busy);
    scan_action->setEnabled(!busy);
    scan_speeds_action->setEnabled(!busy);
    save_profile_action->setEnabled(!busy);
    load_profile_action->setEnabled(!busy);
    // Qt keeps override cursors on a stack: each set needs exactly one restore, so this slot
    // relies on busy and idle signals coming in turn.
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

// The common path of the command handlers: job runs on the worker and must not touch widgets,
// finish runs afterwards on the window's thread and may.
void MainWindow::command(std::function<DeviceResult(const ClockSession&)> job,
                         std::function<void(DeviceResult)> finish) {
    result_line->clear();  // the result line speaks of the last command only
    // Shared by both lambdas, which run after this method has returned; the job writes it before
    // finish reads it.
    auto result = std::make_shared<DeviceResult>(Ok);
    // Taken here, on the window's thread, and copied into the job, which therefore works with the
    // link's readiness as it was when the command started.
    const ClockSession s = session();
    worker_->run([s, job, result] { *result = job(s); },
                 [finish, result] {
                     // Commands without a finish function report through the log box alone.
                     if (finish) finish(*result);
                 });
}

void MainWindow::on_port_settings() {
    build_extended_view();
    if (port_dialog) port_dialog->exec();
}

void MainWindow::on_scan(bool all_speeds) {
    build_extended_view();
    // The timing and the line settings are copied before the job starts, so the worker does not
    // read them from the window's state.
    const LineTiming timing = state.link.timing;
    const PortSettings line = port_settings_table[0];
    // -1 stands for nothing found, because 0 is itself an address that the scan asks.
    auto first = std::make_shared<int>(-1);
    auto count = std::make_shared<int>(0);
    CommandWorker* worker = worker_.get();
    command(
        [this, worker, timing, line, all_speeds, first, count](const ClockSession& s) -> DeviceResult {
            // The logged line also becomes last_line_, so the finish function shows it in the
            // result line, in red because the count is still 0.
            if (!s.port_ready) {
                s.log(_("COM-порт закрыт"));
                return kNotSent;
            }
            s.log(_("Поиск контроллеров.."));
            ScanHooks hooks;
            // Gives the scan the worker's stop flag, so that a sweep over many addresses can be
            // ended early.
            hooks.stop = s.stop;
            // Called on the worker for each address asked; the progress text is posted because the
            // result line belongs to the window's thread.
            hooks.asking = [this, worker](int address) {
                worker->post([this, address] {
                    show_result_line(qtext("Поиск контроллеров: адрес %1 из 0..239").arg(address),
                                     "#404040");
                });
            };
            hooks.found = [&s, first, count](const FoundController& c) {
                // Only the first controller found is remembered for the address box; later ones
                // are counted and logged.
                if (*first < 0) *first = c.address;
                ++*count;
                std::string text = format_text(_("Найден контроллер: адрес %u (%02X), идентификатор %02X %02X %02X"),
                                               c.address, c.address, c.identity[0], c.identity[1], c.identity[2]);
                // A speed of 0 means that none was reported, and the line then ends after the
                // identity bytes.
                if (c.speed) text += format_text(_(", скорость %u"), unsigned(c.speed));
                s.log(text);
            };
            if (all_speeds)
                scan_bus_speeds(s.device, line, controller_speeds(), ScanRange{}, hooks);
            else
                scan_bus(s.device, timing, ScanRange{}, hooks);
            // Logged last on purpose: the finish function shows last_line_, so this summary is
            // what reaches the result line.
            s.log(*count ? format_text(_("Найдено контроллеров: %d"), *count) : std::string(_("Контроллеры не найдены")));
            return *count ? DeviceResult(Ok) : DeviceResult(ReplyTimeout);
        },
        [this, first, count](DeviceResult) {
            if (*first >= 0) {
                // The index equals the address, so a controller at 33 selects the item "21".
                // Selecting from code does not raise activated, hence the direct call that
                // follows.
                address_box->setCurrentIndex(*first);
                on_address_changed();
            }
            show_result_line(QString::fromStdString(last_line_), *count ? "#1b7a1b" : "#b00020");
        });
}

ClockSession MainWindow::session() {
    // The command runs on the worker: each line is posted to the window's
    // thread as it is produced, and kept as the command's last word.
    // The worker outlives every command it runs; worker_ itself is cleared
    // while it is being destroyed, so the commands hold the worker directly.
    CommandWorker* worker = worker_.get();
    // Dereferences the device, so start_up() must have created it before any command starts.
    return ClockSession{*state.clock_device, state.link.ready,
                        [this, worker](const std::string& l) {
                            // Written on the worker without a lock. The window reads it only in a
                            // finish function, which runs when the job is over.
                            last_line_ = l;
                            // The text is converted and captured by value, because the reference l
                            // may no longer be valid when the posted call runs.
                            worker->post([this, text = QString::fromStdString(l)] { log_box->appendPlainText(text); });
                        },
                        worker->stop_flag()};
}

// Must run on the window's thread; jobs reach it through post(). The callers use grey for
// progress, green for success and red for failure.
void MainWindow::show_result_line(const QString& text, const char* color) {
    result_line->setStyleSheet(QString("color: %1; font-weight: bold;").arg(color));
    result_line->setText(text);
}

// These handlers need no value from a control: the job gets everything from its session, and the
// outcome is seen in the log box.
void MainWindow::on_sound_on() { command([](const ClockSession& s) { return run_sound(s, true); }); }
void MainWindow::on_sound_off() { command([](const ClockSession& s) { return run_sound(s, false); }); }
void MainWindow::on_server_on() { command([](const ClockSession& s) { return run_server_mode(s, true); }); }
void MainWindow::on_server_off() { command([](const ClockSession& s) { return run_server_mode(s, false); }); }
void MainWindow::on_polarity_direct() { command([](const ClockSession& s) { return run_polarity(s, false); }); }
void MainWindow::on_polarity_inverse() { command([](const ClockSession& s) { return run_polarity(s, true); }); }
void MainWindow::on_set_zone() {
    // Read here and captured by value, because the job runs on the worker and may not ask a
    // widget.
    const std::uint8_t zone = item_byte(zone_box);
    command([zone](const ClockSession& s) { return run_time_zone(s, zone); });
}
void MainWindow::on_set_brightness() {
    const auto level = std::uint8_t(brightness_slider->value());
    command([level](const ClockSession& s) { return run_brightness(s, level); });
}
void MainWindow::on_read_time() { command([](const ClockSession& s) { return run_read_time(s); }); }

void MainWindow::on_set_time() {
    const LineTiming timing = state.link.timing;
    // run_set_clock() fills this on the worker with the time it sent; the finish function prints
    // it. It is shared because both outlive this method.
    auto sent = std::make_shared<ClockTime>();
    command([timing, sent](const ClockSession& s) { return run_set_clock(s, timing, sent.get()); },
            [this, sent](DeviceResult r) {
                // The basic view shows the handler's own last line.
                const QString line = QString::fromStdString(last_line_);
                // On success the time sent is added to the handler's last line, zero-padded as in
                // 09:05:07. On failure that line stands alone, and the text for the result code
                // replaces it when it is empty.
                if (r == Ok)
                    show_result_line(
                        line + QString::asprintf("  %02d:%02d:%02d %02d.%02d.%04d", sent->hour, sent->minute,
                                                 sent->second, sent->day, sent->month, sent->year),
                        "#1b7a1b");
                else
                    show_result_line(
                        line.isEmpty() ? QString::fromUtf8(device_result_text(r) ? device_result_text(r) : "") : line,
                        "#b00020");
            });
    // Must come after command(), which clears the result line on entry.
    show_result_line(qtext("Запись времени в контроллер…"), "#404040");
}

void MainWindow::on_write_channels() {
    std::uint8_t mask = 0;
    // Bit k stands for channel k + 1: with only channels 1 and 3 ticked the mask is 1 + 4 = 5.
    for (size_t k = 0; k < 8; ++k)
        if (channel_boxes[k] && channel_boxes[k]->isChecked()) mask = std::uint8_t(mask | (1u << k));
    command([mask](const ClockSession& s) { return run_write_channels(s, mask); });
}

void MainWindow::on_read_channels() {
    auto mask = std::make_shared<std::uint8_t>(0);
    command([mask](const ClockSession& s) { return run_read_channels(s, *mask); },
            [this, mask](DeviceResult r) {
                // After a failed read the boxes keep their ticks, since the mask would not hold
                // the controller's channels.
                if (r != Ok) return;
                // The reverse of on_write_channels(): a mask of 0x81 ticks channels 1 and 8 and
                // clears the other six.
                for (size_t k = 0; k < 8; ++k)
                    if (channel_boxes[k]) channel_boxes[k]->setChecked(*mask & (1u << k));
            });
}

void MainWindow::on_read_eeprom() {
    command([this, worker = worker_.get()](const ClockSession& s) {
        return run_read_eeprom(s, [this, worker](int cell, std::uint8_t value) {
            // The controls are the window's: the values are posted there,
            // ahead of the cell's log line.
            worker->post([this, cell, value] {
                // Only the low four bits count: 0x25 gives 5, while a result of 2 is raised to 4
                // by the slider. Setting the slider also updates its caption through valueChanged.
                if (cell == 7) brightness_slider->setValue(value & 0x0F);  // the range keeps it within 4..7
                // The low four bits give 0 to 15, which matches the sixteen items of the zone box
                // one to one.
                if (cell == 6) zone_box->setCurrentIndex(value & 0x0F);
            });
        });
    });
}

void MainWindow::on_write_offset() {
    // The indexes are sent as they are: channel 0 is "все" and value 0 is "off". Typed text that
    // is no item goes on as 0xFF.
    const std::uint8_t channel = item_byte(offset_channel_box), value = item_byte(offset_value_box);
    command([channel, value](const ClockSession& s) { return run_write_offset(s, channel, value); });
}

void MainWindow::on_read_offsets() {
    // Emptied before the job starts, so the box holds only the lines of this reading.
    offsets_box->clear();
    command([this, worker = worker_.get()](const ClockSession& s) {
        // The offsets have an output of their own and are posted to the offsets box, while lines
        // sent to the session's log still go to the log box.
        return run_read_offsets(s, [this, worker](const std::string& l) {
            worker->post([this, text = QString::fromStdString(l)] { offsets_box->appendPlainText(text); });
        });
    });
}
