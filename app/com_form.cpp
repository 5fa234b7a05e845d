/*
 * Shows the first entry of the port settings table in a dialog and, on "Применить", writes the
 * choice back, saves it and reopens the port with it. The constructor builds the widgets and
 * FormCreate fills the port list, while FormShow loads the fields from the table each time the
 * dialog is shown. AcceptConfigClick changes the ClockState that the main window's commands also
 * use, so it refuses while a command is running.
 */
#include "com_form.h"

#include "clock_state.h"
#include "message_box.h"
#include "port_choices.h"
#include "port_discovery.h"
#include "port_settings.h"
#include "ui_font.h"
#include "ui_place.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstring>

// The position of a text is the number kept in the settings, 0 for the ordinary type up to 5.
// Reordering the list would change what saved settings mean, and FormShow checks against the fixed
// bounds 0 and 5.
const char* const kTransceiverItems[6] = {
    "обычный, управляет переключением прием-передача сам",
    "переключение на передачу - высоким DTR",
    "переключение на передачу - низким DTR",
    "переключение на передачу - высоким RTS",
    "переключение на передачу - низким RTS",
    "\"аппаратное управление потоком\" для подключения модема",
};

namespace {

// Port names are bytes: a name that is not UTF-8 is shown as well as it can
// be, and its bytes ride along in the item so that saving keeps them.
void add_port_item(QComboBox* c, const char* name) {
    c->addItem(QString::fromUtf8(name), QByteArray(name));
}

// An item without attached bytes falls back to its visible text, encoded as UTF-8.
QByteArray port_item_bytes(const QComboBox* c, int index) {
    const QVariant bytes = c->itemData(index);
    return bytes.isValid() ? bytes.toByteArray() : c->itemText(index).toUtf8();
}

void select_item(QComboBox* c, int index) {
    c->setCurrentIndex(index);
    // An index of -1 means no item; the edit field is emptied too, so that no earlier text stays
    // behind.
    if (index < 0) c->setEditText("");
}
}  // namespace

// The state is held by reference and must outlive the dialog. FormCreate runs last because it
// works on the finished combo boxes.
TComForm::TComForm(ClockState& state, QWidget* parent) : QDialog(parent), state_(state) {
    setObjectName("ComForm");
    setWindowTitle(QString::fromUtf8("Настройка COM-порта"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(ui_font(11));
    setFixedSize(373, 232);

    LabelPort = label(this, "LabelPort", "Порт", 8, 16, 25, 13);
    // FormCreate clears these names and offers the ports listed in present_ports instead.
    ComPortName = combo(this, "ComPortName", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"},
                        40, 8, 73, 21);
    LabelBaudRate = label(this, "LabelBaudRate", "Скорость", 8, 48, 48, 13);
    QStringList speeds;
    for (std::uint32_t s : kOfferedSpeeds) speeds << QString::number(s);
    BaudRate = combo(this, "BaudRate", speeds, 64, 40, 89, 21);
    Labelparity = label(this, "Labelparity", "Чётность", 168, 48, 48, 13);
    Parity = combo(this, "Parity", {"None", "Even", "Odd", "Mark", "Space"}, 224, 40, 89, 21);
    LabelStopBit = label(this, "LabelStopBit", "Стоп-бит", 8, 80, 44, 13);
    StopBits = combo(this, "StopBits", {"1", "2"}, 64, 72, 89, 21);
    Label1DataBitt = label(this, "Label1DataBitt", "Бит", 168, 80, 18, 13);
    DataBits = combo(this, "DataBits", {"7", "8"}, 224, 72, 89, 21);
    transLabel1 = label(this, "transLabel1", "Тип трансивера", 8, 112, 81, 13);
    QStringList types;
    for (const char* t : kTransceiverItems) types << QString::fromUtf8(t);
    TransType = combo(this, "TransType", types, 8, 128, 353, 21);
    DTRCheckBox = place<QCheckBox>(this, "DTRCheckBox", 8, 160, 49, 17);
    DTRCheckBox->setText("DTR");
    RTSCheckBox = place<QCheckBox>(this, "RTSCheckBox", 72, 160, 49, 17);
    RTSCheckBox->setText("RTS");
    AcceptConfig = place<QPushButton>(this, "AcceptConfig", 8, 192, 73, 25);
    AcceptConfig->setText(QString::fromUtf8("Применить"));
    CloseComForm = place<QPushButton>(this, "CloseComForm", 88, 192, 75, 25);
    CloseComForm->setText(QString::fromUtf8("Закрыть"));
    // Enter presses the focused button, and only that one.
    AcceptConfig->setAutoDefault(true);
    CloseComForm->setAutoDefault(true);

    QWidget* order[] = {ComPortName, BaudRate, Parity, StopBits, DataBits, AcceptConfig, CloseComForm,
                        DTRCheckBox, RTSCheckBox, TransType};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    // The port box is deaf to the keyboard: the port is chosen from the list.
    ComPortName->installEventFilter(this);
    // The inner line edit needs the filter as well, since a filter on the box does not see events
    // sent to its child.
    ComPortName->lineEdit()->installEventFilter(this);
    ComPortName->lineEdit()->setReadOnly(true);

    // A choice from the list and typed text arrive by different signals, and either can change
    // whether the type is the ordinary one.
    connect(TransType, &QComboBox::currentIndexChanged, this, &TComForm::TransTypeChange);
    connect(TransType->lineEdit(), &QLineEdit::textEdited, this, &TComForm::TransTypeChange);
    connect(AcceptConfig, &QPushButton::clicked, this, &TComForm::AcceptConfigClick);
    connect(CloseComForm, &QPushButton::clicked, this, &TComForm::CloseComFormClick);
    FormCreate();
}

void TComForm::FormCreate() {
    ComPortName->clear();
    // Slots with an empty name hold no port and are skipped.
    for (int i = 0; i < kPresentPorts; ++i)
        if (present_ports[i][0]) add_port_item(ComPortName, present_ports[i]);
    // A port of a kind that the list cannot hold is offered as well when the
    // settings name it, so that it is shown and kept.
    const char* configured = port_settings_table[0].name;
    // findData compares the attached bytes, so a configured name that is already offered is not
    // added twice.
    if (configured[0] && port_name_is_unlisted_kind(configured) &&
        ComPortName->findData(QByteArray(configured)) < 0)
        add_port_item(ComPortName, configured);
    // With no ports the index is -1, and AcceptConfigClick then asks for a port instead of going
    // on.
    for (QComboBox* c : {ComPortName, BaudRate, Parity, StopBits, DataBits}) c->setCurrentIndex(c->count() ? 0 : -1);
    move(0, 0);
}

bool TComForm::eventFilter(QObject* watched, QEvent* event) {
    // ComPortNameKeyDown, ComPortNameKeyPress, ComPortNameKeyUp: discard the
    // key, but for the focus keys, so that a keyboard can leave the box.
    if ((watched == ComPortName || watched == ComPortName->lineEdit()) &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease ||
         event->type() == QEvent::ShortcutOverride || event->type() == QEvent::InputMethod)) {
        // An input method event is not a QKeyEvent, so the cast gives null and the event is
        // discarded like an ordinary key.
        const auto* key = dynamic_cast<QKeyEvent*>(event);
        if (key && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) return false;
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TComForm::showEvent(QShowEvent* e) {
    FormShow();
    QDialog::showEvent(e);
}

void TComForm::FormShow() {
    const PortSettings& s = port_settings_table[0];
    for (int i = 0; i < ComPortName->count(); ++i) {
        // Each item is selected before it is compared, so the matching one is already current when
        // the loop breaks.
        ComPortName->setCurrentIndex(i);
        if (port_item_bytes(ComPortName, i) == QByteArray(s.name)) break;
    }
    // A speed that is not among the offered ones is not found and leaves the selection as it was.
    const int speed = BaudRate->findText(QString::number(s.speed), Qt::MatchExactly);
    if (speed >= 0) BaudRate->setCurrentIndex(speed);
    // strchr also finds the terminating zero, so without this check a parity of 0 would give an
    // index past the last letter.
    if (s.parity) {
        if (const char* p = std::strchr(kParityLetters, s.parity)) Parity->setCurrentIndex(int(p - kParityLetters));
    }
    // The items start at 1 stop bit and 7 data bits: 2 stop bits select item 1, and so do 8 data
    // bits. Other values leave the boxes unchanged.
    if (s.stop_bits == 1 || s.stop_bits == 2) StopBits->setCurrentIndex(s.stop_bits - 1);
    if (s.data_bits == 7 || s.data_bits == 8) DataBits->setCurrentIndex(s.data_bits - 7);
    DTRCheckBox->setChecked(s.dtr == 1);
    RTSCheckBox->setChecked(s.rts == 1);
    select_item(TransType, s.transceiver >= 0 && s.transceiver <= 5 ? s.transceiver : -1);
    update_line_boxes();
}

void TComForm::update_line_boxes() {
    // DTR and RTS can be set by hand only for type 0, or when the text matches no item (-1). Types
    // 1 to 5 disable both boxes.
    const bool ordinary = item_index(TransType) <= 0;
    DTRCheckBox->setEnabled(ordinary);
    RTSCheckBox->setEnabled(ordinary);
}

void TComForm::TransTypeChange() { update_line_boxes(); }

// The refusals come first, before anything is changed. After them the order matters: the table is
// updated, then saved, then the old port is closed and the new one opened, and the line settings
// are applied to the number that port_open gave.
void TComForm::AcceptConfigClick() {
    if (state_.command_running) {
        // The port is not reopened under a command that is using it.
        message_boxes().error(this, QString::fromUtf8("Ошибка"),
                              QString::fromUtf8("Дождитесь окончания команды и нажмите \"Применить\" снова"));
        return;
    }
    const int port_item = item_index(ComPortName);
    const int speed_item = item_index(BaudRate);
    if (port_item < 0) {
        message_boxes().error(this, QString::fromUtf8("Ошибка"), QString::fromUtf8("Выберите порт из списка"));
        return;
    }
    if (speed_item < 0) {
        message_boxes().error(this, QString::fromUtf8("Ошибка"),
                              QString::fromUtf8("Выберите скорость из списка"));
        return;
    }
    PortSettings& s = port_settings_table[0];
    const QByteArray name = port_item_bytes(ComPortName, port_item);
    // snprintf cuts a name that is too long for the array and still terminates it.
    std::snprintf(s.name, sizeof s.name, "%s", name.constData());
    s.speed = BaudRate->itemText(speed_item).toUInt();
    s.rts = RTSCheckBox->isChecked() ? 1 : 0;
    s.dtr = DTRCheckBox->isChecked() ? 1 : 0;
    // Parity, data bits and stop bits keep their earlier values when the text in the box is no
    // item.
    if (const int p = item_index(Parity); p >= 0) s.parity = kParityLetters[p];
    if (const int d = item_index(DataBits); d >= 0) s.data_bits = std::uint8_t(7 + d);
    if (const int b = item_index(StopBits); b >= 0) s.stop_bits = std::uint8_t(1 + b);
    // An unknown text is stored as -1, which FormShow turns back into an empty field.
    s.transceiver = std::int8_t(item_index(TransType));
    if (const int err = port_settings_write()) {
        // The port is still reopened with the choice; only the file is old.
        message_boxes().error(this, QString::fromUtf8("Ошибка"),
                              QString::fromUtf8("Настройки не сохранены в com.ini: ") +
                                  QString::fromLocal8Bit(std::strerror(err)));
    }

    // 0 means that no port is held. The number is cleared right after closing, so that the closed
    // port is not closed a second time.
    if (state_.clock_port != 0) port_close(state_.clock_port);
    state_.clock_port = 0;
    const PortError r = port_open(&state_.clock_port, s.name);
    if (r != PortOk) {
        message_boxes().error(this, QString::fromUtf8("Ошибка COM-порт"), port_open_error_text(r));
        state_.port_ready = false;
        return;
    }
    // The device talks through the number the port has now.
    if (state_.clock_device) state_.clock_device->port = state_.clock_port;
    if (s.speed == 0 || state_.clock_port == 0) return;
    port_settings_apply(state_.clock_port, s);
    state_.port_ready = true;
}

void TComForm::CloseComFormClick() { reject(); }
