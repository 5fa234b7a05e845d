#include "port_dialog.h"
#include "ui_text.h"

#include "clock_state.h"
#include "message_box.h"
#include "port_rules.h"
#include "port_discovery.h"
#include "port_settings.h"
#include "ui_font.h"
#include "ui_place.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTreeView>

#include <algorithm>
#include <cstring>

namespace {

// Port names are bytes: a name that is not UTF-8 is shown as well as it can
// be, and its bytes ride along in the item so that saving keeps them. What
// the port is goes into the list's second column: the box shows the name.
void add_port_item(QComboBox* c, const char* name, const char* description = "") {
    c->addItem(QString::fromUtf8(name), QByteArray(name));
    if (auto* model = qobject_cast<QStandardItemModel*>(c->model()))
        model->setItem(c->count() - 1, 1, new QStandardItem(QString::fromUtf8(description)));
}

// The height the dialog has without the first start's note, and with it.
constexpr int kDialogHeight = 232;
constexpr int kFirstStartNoteHeight = 56;

QByteArray port_item_bytes(const QComboBox* c, int index) {
    const QVariant bytes = c->itemData(index);
    return bytes.isValid() ? bytes.toByteArray() : c->itemText(index).toUtf8();
}

void select_item(QComboBox* c, int index) {
    c->setCurrentIndex(index);
    if (index < 0) c->setEditText("");
}
}  // namespace

PortDialog::PortDialog(ClockState& state, QWidget* parent) : QDialog(parent), state_(state) {
    setObjectName("ComForm");
    setWindowTitle(qtext("Настройка COM-порта"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(ui_font(11));
    setFixedSize(373, 232);

    port_label = label(this, "LabelPort", "Порт", 8, 16, 25, 13);
    port_box = combo(this, "ComPortName", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"},
                        40, 8, 73, 21);
    speed_label = label(this, "LabelBaudRate", "Скорость", 8, 48, 48, 13);
    QStringList speeds;
    for (std::uint32_t s : kOfferedSpeeds) speeds << QString::number(s);
    speed_box = combo(this, "BaudRate", speeds, 64, 40, 89, 21);
    parity_label = label(this, "Labelparity", "Чётность", 168, 48, 48, 13);
    parity_box = combo(this, "Parity", {"None", "Even", "Odd", "Mark", "Space"}, 224, 40, 89, 21);
    stop_bits_label = label(this, "LabelStopBit", "Стоп-бит", 8, 80, 44, 13);
    stop_bits_box = combo(this, "StopBits", {"1", "2"}, 64, 72, 89, 21);
    data_bits_label = label(this, "Label1DataBitt", "Бит", 168, 80, 18, 13);
    data_bits_box = combo(this, "DataBits", {"7", "8"}, 224, 72, 89, 21);
    transceiver_label = label(this, "transLabel1", "Тип трансивера", 8, 112, 81, 13);
    QStringList types;
    for (const char* t : kTransceiverTexts) types << qtext(t);
    transceiver_box = combo(this, "TransType", types, 8, 128, 353, 21);
    dtr_check = place<QCheckBox>(this, "DTRCheckBox", 8, 160, 49, 17);
    dtr_check->setText("DTR");
    rts_check = place<QCheckBox>(this, "RTSCheckBox", 72, 160, 49, 17);
    rts_check->setText("RTS");
    apply_button = place<QPushButton>(this, "AcceptConfig", 8, 192, 73, 25);
    apply_button->setText(qtext("Применить"));
    close_button = place<QPushButton>(this, "CloseComForm", 88, 192, 75, 25);
    close_button->setText(qtext("Закрыть"));
    // Enter presses the focused button, and only that one.
    apply_button->setAutoDefault(true);
    close_button->setAutoDefault(true);

    QWidget* order[] = {port_box, speed_box, parity_box, stop_bits_box, data_bits_box, apply_button, close_button,
                        dtr_check, rts_check, transceiver_box};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    // The list shows each port's name and what it is; the box, the name.
    auto* ports = new QStandardItemModel(0, 2, port_box);
    port_box->setModel(ports);
    auto* list = new QTreeView(port_box);
    list->setHeaderHidden(true);
    list->setRootIsDecorated(false);
    list->setAllColumnsShowFocus(true);
    list->setItemsExpandable(false);
    port_box->setView(list);
    port_box->setInsertPolicy(QComboBox::NoInsert);

    first_start_note = label(this, "FirstStartNote", nullptr, 8, kDialogHeight - 4, 357, kFirstStartNoteHeight);
    first_start_note->setWordWrap(true);
    first_start_note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    first_start_note->hide();

    connect(transceiver_box, &QComboBox::currentIndexChanged, this, &PortDialog::on_transceiver_changed);
    connect(transceiver_box->lineEdit(), &QLineEdit::textEdited, this, &PortDialog::on_transceiver_changed);
    connect(apply_button, &QPushButton::clicked, this, &PortDialog::on_apply);
    connect(close_button, &QPushButton::clicked, this, &PortDialog::on_close);
    fill_port_list();
}

void PortDialog::fill_port_list() {
    port_box->clear();
    for (int i = 0; i < kPresentPorts; ++i)
        if (present_ports[i][0]) add_port_item(port_box, present_ports[i], port_description(present_ports[i]));
    // A port of a kind that the list cannot hold is offered as well when the
    // settings name it, so that it is shown and kept.
    const char* configured = port_settings_table[0].name;
    if (configured[0] && !port_name_is_listed(configured) &&
        port_box->findData(QByteArray(configured)) < 0)
        add_port_item(port_box, configured);
    for (QComboBox* c : {port_box, speed_box, parity_box, stop_bits_box, data_bits_box})
        c->setCurrentIndex(c->count() ? 0 : -1);
    fit_port_list();
}

void PortDialog::fit_port_list() {
    auto* list = qobject_cast<QTreeView*>(port_box->view());
    if (!list) return;
    list->resizeColumnToContents(0);
    list->resizeColumnToContents(1);
    const int wanted = list->columnWidth(0) + list->columnWidth(1) + 2 * list->frameWidth() + 24;
    list->setMinimumWidth(std::max(port_box->width(), wanted));
}


void PortDialog::showEvent(QShowEvent* e) {
    if (first_start_) {
        PortSettings defaults{};
        port_settings_parse_line(kDefaultPortSettingsLine, defaults);
        defaults.name[0] = 0;  // the default line's COM1 is no choice made
        show_settings_of(defaults);
    } else {
        first_start_note->hide();
        setFixedSize(373, kDialogHeight);
        show_settings();
    }
    // In front of the main window, in its middle.
    if (QWidget* main = parentWidget()) {
        const QRect frame = main->frameGeometry();
        move(frame.center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::showEvent(e);
}

void PortDialog::show_first_start() {
    first_start_ = true;
    int found = 0;
    for (int i = 0; i < kPresentPorts; ++i) found += present_ports[i][0] ? 1 : 0;
    QString text = qtext("Порт ещё не настроен. ");
    text += found ? qtext("Выберите порт из списка (найдено: %1) или впишите его имя").arg(found)
                  : qtext("Портов не найдено: впишите имя порта");
    text += qtext(" (TCPC_адрес:порт, RFC2217_адрес:порт, TCPS_порт, /dev/..., STUB) и нажмите \"Применить\".");
    first_start_note->setText(text);
    first_start_note->setGeometry(8, kDialogHeight - 4, 357, kFirstStartNoteHeight);
    first_start_note->show();
    setFixedSize(373, kDialogHeight + kFirstStartNoteHeight);
    open();
    raise();
    activateWindow();
}

void PortDialog::show_settings() { show_settings_of(port_settings_table[0]); }

void PortDialog::show_settings_of(const PortSettings& s) {
    if (!s.name[0]) select_item(port_box, -1);
    // A name typed and applied since the list was made is offered too.
    if (s.name[0] && port_box->findData(QByteArray(s.name)) < 0) {
        add_port_item(port_box, s.name);
        fit_port_list();
    }
    for (int i = 0; s.name[0] && i < port_box->count(); ++i) {
        port_box->setCurrentIndex(i);
        if (port_item_bytes(port_box, i) == QByteArray(s.name)) break;
    }
    const int speed = speed_box->findText(QString::number(s.speed), Qt::MatchExactly);
    if (speed >= 0) speed_box->setCurrentIndex(speed);
    if (const int p = parity_index(s.parity); s.parity && p >= 0) parity_box->setCurrentIndex(p);
    if (stop_bits_fit(s.stop_bits)) stop_bits_box->setCurrentIndex(s.stop_bits - kStopBitsFewest);
    if (data_bits_fit(s.data_bits)) data_bits_box->setCurrentIndex(s.data_bits - kDataBitsFewest);
    dtr_check->setChecked(s.dtr == 1);
    rts_check->setChecked(s.rts == 1);
    select_item(transceiver_box, transceiver_is_known(s.transceiver) ? s.transceiver : -1);
    update_line_boxes();
}

void PortDialog::update_line_boxes() {
    const bool ordinary = item_index(transceiver_box) <= 0;
    dtr_check->setEnabled(ordinary);
    rts_check->setEnabled(ordinary);
}

void PortDialog::on_transceiver_changed() { update_line_boxes(); }

void PortDialog::on_apply() {
    if (state_.command_running) {
        // The port is not reopened under a command that is using it.
        message_boxes().error(this, qtext("Ошибка"),
                              qtext("Дождитесь окончания команды и нажмите \"Применить\" снова"));
        return;
    }
    const QByteArray name = chosen_port_name();
    const int speed_item = item_index(speed_box);
    if (name.isEmpty()) {
        message_boxes().error(this, qtext("Ошибка"), qtext("Выберите порт из списка"));
        return;
    }
    // A typed name is checked as a chosen one: one word that com.ini can
    // hold, and a port of the list's kinds must be present.
    if (!port_name_fits(std::string_view(name.constData(), size_t(name.size())))) {
        message_boxes().error(this, qtext("Ошибка"),
                              qtext("Имя порта: от 1 до 99 знаков без пробелов"));
        return;
    }
    if (port_name_is_listed(name.constData()) && !port_exists(name.constData())) {
        QString text = qtext("Порта нет в системе, откройте другой порт!");
        if (const std::string advice = port_absent_advice(name.constData()); !advice.empty())
            text += "\n" + QString::fromStdString(advice);
        message_boxes().error(this, qtext("Ошибка COM-порт"), text);
        return;
    }
    if (speed_item < 0) {
        message_boxes().error(this, qtext("Ошибка"),
                              qtext("Выберите скорость из списка"));
        return;
    }
    // The fields the dialog does not show are kept as they are.
    PortSettings s = port_settings_table[0];
    if (!s.name[0]) port_settings_parse_line(kDefaultPortSettingsLine, s);  // a first start
    std::snprintf(s.name, sizeof s.name, "%s", name.constData());
    s.speed = speed_box->itemText(speed_item).toUInt();
    s.rts = rts_check->isChecked() ? 1 : 0;
    s.dtr = dtr_check->isChecked() ? 1 : 0;
    if (const int p = item_index(parity_box); p >= 0) s.parity = kParityLetters[p];
    if (const int d = item_index(data_bits_box); d >= 0) s.data_bits = std::uint8_t(kDataBitsFewest + d);
    if (const int b = item_index(stop_bits_box); b >= 0) s.stop_bits = std::uint8_t(kStopBitsFewest + b);
    // A type the list cannot show stays as com.ini has it.
    if (const int t = item_index(transceiver_box); t >= 0) s.transceiver = std::int8_t(t);
    // Saving and reopening are the window's; the dialog stays open.
    first_start_ = false;
    emit settings_chosen(s);
}

QByteArray PortDialog::chosen_port_name() const {
    const QString typed = port_box->currentText();
    const int item = port_box->findText(typed, Qt::MatchExactly);
    if (item >= 0) return port_item_bytes(port_box, item);
    return typed.trimmed().toUtf8();
}

void PortDialog::on_close() { reject(); }
