// The main window and the port settings dialog under Qt Test (offscreen),
// against clock-sim on a pseudo-terminal. Message boxes are recorded.
#include "port_dialog.h"
#include "language.h"
#include "ui_text.h"
#include "main_window.h"
#include "window_style.h"
#include "ui_font.h"
#include "message_box.h"
#include "port_discovery.h"
#include "port_settings.h"
#include "process.h"
#include "test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <map>
#include <memory>
#include <regex>

namespace {
// One recorded message box. Equality covers caption and text together, so a test can compare a
// whole box in one QCOMPARE and a wrong caption fails as surely as a wrong text.
struct Box {
    QString caption, text;
    bool operator==(const Box& o) const { return caption == o.caption && text == o.text; }
};

// Takes the place of the real message boxes between init() and cleanup(), so no modal box halts a
// test. Errors and questions go into separate lists: a count of error boxes is not shifted by a
// question, and the other way round.
class Recorder : public MessageBoxes {
public:
    std::vector<Box> boxes;
    std::vector<Box> questions;
    bool answer = false;  // to every question
    QString file;         // chosen in every file dialog
    void error(QWidget*, const QString& caption, const QString& text) override { boxes.push_back({caption, text}); }
    bool confirm(QWidget*, const QString& caption, const QString& text) override {
        questions.push_back({caption, text});
        return answer;
    }
    // Both file dialogs answer at once with the path the test put into file. They leave no entry
    // in boxes or questions.
    QString file_to_save(QWidget*, const QString&) override { return file; }
    QString file_to_open(QWidget*, const QString&) override { return file; }
};

// Empty lines are dropped at the top only; one in the middle or at the end stays and counts. An
// empty box splits into one empty string, which is removed, so it gives an empty list. The text
// "\nA\n" gives "A" and "".
QStringList memo_lines(const QPlainTextEdit* m) {
    QStringList lines = m->toPlainText().split('\n');
    while (!lines.isEmpty() && lines.first().isEmpty()) lines.removeFirst();
    return lines;
}

// The two literals are joined into one line of text; the blank that ends the first piece is what
// separates the words there.
const char kBadIni[] =
    "Ошибка чтения файла com.ini - Настройки порта сброшены на стандартные "
    "(COM1, скорость 4800, 8 бит, 1 стоп-бит)";
}  // namespace


// What the texts of a window look like in one language: the controls whose
// text does not fit them, and which controls each label runs into.
struct TextFit {
    // Entries have the form "object name: text", ready for a failure message. A label is tested
    // twice, for its place in the parent and for its wrapped height, so it can be entered twice.
    QStringList cut;
    // Keyed by the label's object name, which does not change with the language. That makes the
    // sets found in two languages comparable.
    std::map<QString, QStringList> label_meets;
};

// Measures the geometry the window has at this moment, hidden controls included. The first cast
// that fits decides the kind of control, and each kind has its own rule for the room its text
// gets. The caller compares the result or requires cut to be empty.
TextFit text_fit(QWidget* window) {
    TextFit fit;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Taken from each widget rather than from the window, since a control may carry a font of
        // its own.
        const QFontMetrics fm = w->fontMetrics();
        const QString name = w->objectName();
        if (auto* c = qobject_cast<QCheckBox*>(w)) {
            // initFrom() fills the option with the widget's size and state. The style then returns
            // the rectangle left for the text beside the tick mark; a text whose advance is wider
            // than that is cut.
            QStyleOptionButton o;
            o.initFrom(c);
            o.text = c->text();
            const QRect room = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &o, c);
            if (fm.horizontalAdvance(c->text()) > room.width()) fit.cut << name + ": " + c->text();
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            // The frame takes room on both sides. A button 49 pixels wide with a frame of 2 leaves
            // 45 for the text, so an advance of 46 is reported.
            const int frame = b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
            if (fm.horizontalAdvance(b->text()) > b->width() - 2 * frame) fit.cut << name + ": " + b->text();
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            // Sixteen pixels are kept back from the group box's width, so in a box 217 wide a
            // title may take up to 201.
            if (fm.horizontalAdvance(g->title()) > g->width() - 16) fit.cut << name + ": " + g->title();
        } else if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
            // A label sizes itself to its text: it must stay inside its
            // parent and clear of the controls beside it.
            const QRect text_rect(l->pos(), QSize(fm.boundingRect(QRect(0, 0, l->width(), 10000),
                                                                  l->alignment() | (l->wordWrap() ? Qt::TextWordWrap : 0),
                                                                  l->text()).width(), l->height()));
            // Both rectangles are in the parent's coordinates: the parent's rect() starts at 0,0
            // and the label's pos() is relative to it.
            if (!l->parentWidget()->rect().contains(text_rect)) fit.cut << name + ": " + l->text();
            // A wrapped text can fit in width and still need more lines than the label is high,
            // which the check on the rectangle cannot see.
            if (l->wordWrap() && l->heightForWidth(l->width()) > l->height()) fit.cut << name + ": " + l->text();
            // Siblings share the label's coordinate system, so the geometries compare directly.
            // Controls of the other view lie over the same places; the test for equal visibility
            // keeps a hidden control from counting against a visible label.
            for (QWidget* other : l->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (other != l && other->isVisibleTo(window) == l->isVisibleTo(window) &&
                    other->geometry().intersects(text_rect))
                    fit.label_meets[name] << other->objectName();
        }
    }
    return fit;
}

// Every text a window shows: its title, its controls, their lists and
// tips, its menus and what its boxes of text hold.
QStringList shown_texts(QWidget* window) {
    QStringList out{window->windowTitle()};
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Tips are taken from every widget, whatever its kind; the chain of casts below adds the
        // text proper to that kind. QAbstractButton there covers push buttons and check boxes
        // alike, and a combo box is read through its model so that all rows and columns count, not
        // just the current one.
        out << w->toolTip();
        if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w)) out << g->title();
        else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) out << e->toPlainText();
        else if (auto* m = qobject_cast<QMenu*>(w)) out << m->title();
        else if (auto* c = qobject_cast<QComboBox*>(w))
            for (int row = 0; row < c->model()->rowCount(); ++row)
                for (int column = 0; column < c->model()->columnCount(); ++column)
                    out << c->model()->index(row, column).data().toString()
                        << c->model()->index(row, column).data(Qt::ToolTipRole).toString();
    }
    // Actions are not widgets, so the loop above does not meet them. They need a pass of their
    // own.
    for (QAction* a : window->findChildren<QAction*>()) out << a->text() << a->toolTip();
    return out;
}

// Returns each text whole if it has at least one character from U+0400 to U+04FF, so the failure
// message shows the complete sentence. "COM3 - Порт" is kept as it stands; "COM3" is not.
QStringList with_cyrillic(const QStringList& texts) {
    QStringList found;
    for (const QString& t : texts)
        if (std::any_of(t.begin(), t.end(), [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x04FF; }))
            found << t;
    return found;
}

// The language of the run for one test: set from LC_MESSAGES, and back to
// the source texts whatever way the test ends.
struct LanguageForTheTest {
    explicit LanguageForTheTest(const char* locale) { choose(locale); }
    ~LanguageForTheTest() { choose("C"); }
    // Static, so that a loop can switch languages while a single guard object outside it restores
    // the source texts at the end. The setting lives in the process environment and therefore
    // outlasts the windows built under it.
    static void choose(const char* locale) {
        // LANGUAGE and LC_ALL take precedence over LC_MESSAGES. Left set by the shell that runs
        // the tests, they would override the language chosen here.
        unsetenv("LANGUAGE");
        unsetenv("LC_ALL");
        setenv("LC_MESSAGES", locale, 1);
        // Must follow the changes to the environment, since the language is chosen from them.
        // Windows take their texts when they are built, so the tests call choose() before
        // start_windows().
        language_init();
        use_qt_texts_in_our_language();
    }
};

// The fixture and its tests. Qt Test calls init() before and cleanup() after each test slot, so
// every test gets a fresh folder, recorder and environment, then starts the simulator and the
// windows it needs through the helpers. Two tests run the pair themselves to begin again half way.
class WindowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> dir;
    // Empty in the tests that need no controller at the other end of the line.
    std::unique_ptr<SimProcess> sim;
    Recorder recorder;
    std::unique_ptr<MainWindow> form;
    // Built with the window as its Qt parent and also owned here. It must be destroyed before
    // form: a parent deletes the children it still has, and this pointer would then delete the
    // dialog a second time.
    std::unique_ptr<PortDialog> dialog;

    // The window's controls, found as any tool outside the window finds them:
    // by their names in the window design.
    template <class T>
    T* control(const char* object_name) const {
        T* found = form->findChild<T*>(object_name);
        // Ends the whole run instead of returning null, so callers may use the result unchecked. A
        // test that wants to show that a control does not exist has to use findChildren() instead.
        if (!found) qFatal("no %s in the window", object_name);
        return found;
    }
    // These accessors search on every call and keep no pointer, because a test may destroy the
    // window and build another one.
    QLabel* clock_label() const { return control<QLabel>("Label1"); }
    QPushButton* setup_button() const { return control<QPushButton>("Button1"); }
    QLabel* result_line() const { return control<QLabel>("ResultLine"); }
    QCheckBox* extended_check() const { return control<QCheckBox>("chb_en_ch"); }
    QComboBox* address_box() const { return control<QComboBox>("Comb_adr"); }
    QLabel* brightness_label() const { return control<QLabel>("Label3"); }
    QSlider* brightness_slider() const { return control<QSlider>("Track_intesive"); }
    QPushButton* set_brightness_button() const { return control<QPushButton>("Button_zadat"); }
    QPushButton* set_time_button() const { return control<QPushButton>("time_date"); }
    QPushButton* sound_on_button() const { return control<QPushButton>("ButtonSoundOn"); }
    QPushButton* sound_off_button() const { return control<QPushButton>("ButtonSoundOff"); }
    QPushButton* server_on_button() const { return control<QPushButton>("ButtonServerOn"); }
    QPushButton* server_off_button() const { return control<QPushButton>("ButtonServerOff"); }
    QPushButton* read_time_button() const { return control<QPushButton>("ButtonReadDateTime"); }
    QPushButton* read_eeprom_button() const { return control<QPushButton>("ButtonReadEeprom"); }
    QComboBox* zone_box() const { return control<QComboBox>("ComboBoxHour"); }
    QPushButton* set_zone_button() const { return control<QPushButton>("Button6"); }
    QCheckBox* amplifier_check() const { return control<QCheckBox>("CheckBox1"); }
    QPlainTextEdit* log_box() const { return control<QPlainTextEdit>("LogMemo"); }
    QGroupBox* channels_group() const { return control<QGroupBox>("GroupBox1"); }
    QPushButton* read_channels_button() const { return control<QPushButton>("Button2"); }
    QPushButton* write_channels_button() const { return control<QPushButton>("Button3"); }
    QPushButton* polarity_direct_button() const { return control<QPushButton>("Button4"); }
    QPushButton* polarity_inverse_button() const { return control<QPushButton>("Button5"); }
    QGroupBox* offsets_group() const { return control<QGroupBox>("GroupBox2"); }
    QComboBox* offset_channel_box() const { return control<QComboBox>("KanalSmeshCB"); }
    QComboBox* offset_value_box() const { return control<QComboBox>("SmeshCB"); }
    QPlainTextEdit* offsets_box() const { return control<QPlainTextEdit>("SmeshMemo"); }
    QPushButton* write_offset_button() const { return control<QPushButton>("SmeshWriteBut"); }
    QPushButton* read_offsets_button() const { return control<QPushButton>("SmeshReadBut"); }
    QTimer* clock_timer() const { return control<QTimer>("Timer1"); }
    QAction* exit_action() const { return control<QAction>("N2"); }
    QAction* port_settings_action() const { return control<QAction>("N3"); }
    QAction* scan_action() const { return control<QAction>("ScanAction"); }
    QAction* save_profile_action() const { return control<QAction>("SaveProfileAction"); }
    QAction* load_profile_action() const { return control<QAction>("LoadProfileAction"); }
    // k counts from 0 while the names count from 1: channel_box(0) finds "CheckBox_kan1" and
    // channel_box(7) finds "CheckBox_kan8".
    QCheckBox* channel_box(int k) const { return control<QCheckBox>(("CheckBox_kan" + std::to_string(k + 1)).c_str()); }

    // The folder that port discovery searches in place of the system's own list. init() creates it
    // empty, so a test has just the serial ports it puts there.
    std::string tty_root() const { return dir->file("tty"); }
    // The path of the simulator's pseudo-terminal. The same path goes into com.ini as the port
    // name, which is how the window and the simulator meet.
    std::string line() const { return dir->file("line"); }

    // Extra arguments follow the fixed ones. The new process is created before the assignment
    // destroys the old one, and both would use the same line and frame file, so a test that
    // replaces a running simulator stops it first.
    void start_sim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--pty", line(), "--frames", dir->file("frames.txt")};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(args);
    }
    // Puts the line's path before rest, so rest has to begin with a blank. The default gives the
    // settings of 4800 baud, 8 data bits, no parity and 1 stop bit, ended by CR LF.
    void good_ini(const char* rest = " 0   4800 0 0 0 8 N 1\r\n") { write_file("com.ini", line() + rest); }
    void start_windows(StartUp how = StartUp::Standard) {
        // The order matters: the dialog works on the window's own state, so the window comes
        // first, and it is attached before show() because the start-up that follows the first
        // frame may already open it.
        form = std::make_unique<MainWindow>(nullptr, how);
        dialog = std::make_unique<PortDialog>(form->state, form.get());
        form->attach_port_dialog(dialog.get());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The start-up runs right after the first frame.
        QTRY_VERIFY_WITH_TIMEOUT(form->started_up(), 10000);
    }
    // The port box's list: each row's name and what the port is.
    QStringList port_rows() {
        // Joins the name in the first column with the description in the second, as in "COM1 |
        // /dev/ttyS0". Rows come in the order of the list, so a comparison checks the sorting too.
        QStringList rows;
        for (int i = 0; i < dialog->port_box->count(); ++i)
            rows << dialog->port_box->itemText(i) + " | " + dialog->port_box->model()->index(i, 1).data().toString();
        return rows;
    }
    void extended() {
        // The click goes to the left end of the control, on the tick mark. The default place, the
        // middle of the widget, may lie beyond a short text, where a check box does not react. A
        // click toggles, so this helper is for a window still in the basic view.
        QTest::mouseClick(extended_check(), Qt::LeftButton, {}, QPoint(5, 8));
        QVERIFY(extended_check()->isChecked());
    }
    QStringList log() { return memo_lines(log_box()); }
    // Returns the frames sent since the last call, since it empties the file after reading. A test
    // can call it just to drop what came before. Lines of any other form are passed over.
    std::vector<std::string> frames() {
        std::vector<std::string> out;
        for (const auto& l : lines_of(read_file(dir->file("frames.txt")))) {
            std::smatch m;
            // Skips the two numbers in front and a remark after " ; ". A line "12 3 60 11 61 7A ;
            // x" gives "60 11 61 7A".
            static const std::regex re(R"(^\d+ \d+ ([0-9A-F ]+?)( ; .*)?$)");
            if (std::regex_match(l, m, re)) out.push_back(m[1]);
        }
        truncate(dir->file("frames.txt").c_str(), 0);
        return out;
    }
    // Commands run on the worker thread: a click returns at once, and the
    // lines are in once the command is over.
    void idle() { QTRY_VERIFY_WITH_TIMEOUT(!form || !form->command_running(), 30000); }
    // Clicks and waits until the command is over, so the log and the frames are complete on
    // return. A test that looks at the window during a command uses QTest::mouseClick directly.
    void click(QPushButton* b) {
        QTest::mouseClick(b, Qt::LeftButton);
        idle();
    }
    void save(QWidget* w, const char* name) {
        // Pictures go under the build folder, not into the test's temporary one, so they are not
        // tied to the folder that cleanup() gives up. mkpath() also succeeds when the folder is
        // there.
        const QString folder = QString::fromStdString(build_dir()) + "/screenshots";
        QDir().mkpath(folder);
        QVERIFY(w->grab().save(folder + "/" + name));
    }

private slots:
    // The windows run in the program's style, as clock-setup sets it.
    void initTestCase() { QApplication::setStyle(new WindowStyle(QApplication::style()->name())); }
    // Also called in the middle of two tests, after cleanup(), to begin a second round with the
    // same clean state.
    void init() {
        dir = std::make_unique<TempDir>();
        mkdir(tty_root().c_str(), 0755);
        port_discovery_set_root(tty_root());
        // Set again before every test, because a test may put another value here and the
        // environment belongs to the whole process.
        setenv("CLOCK_SIM_USB", "channels=0", 1);
        // Assigned in place: the object's address stays the same, so the pointer handed to
        // set_message_boxes() is good for the whole run.
        recorder = Recorder{};
        set_message_boxes(&recorder);
    }
    // Takes things down in the reverse order of use: the dialog before its parent window, the
    // windows before the simulator they talk to, and the folder with the line and the frames last.
    // It does no harm when a test has already reset some of these.
    void cleanup() {
        dialog.reset();
        form.reset();
        sim.reset();
        set_message_boxes(nullptr);
        dir.reset();
    }

    void startupWithoutComIni() {
        start_windows();
        // One cause shows in three steps, and the order is checked: the settings fall back to the
        // default, COM1 is not among the ports, and so the port does not open.
        QCOMPARE(recorder.boxes.size(), size_t(3));
        QCOMPARE(recorder.boxes[0], (Box{"Ошибка", kBadIni}));
        QCOMPARE(recorder.boxes[1], (Box{"Ошибка COM-порт", "Порта нет в системе, откройте другой порт!"}));
        QCOMPARE(recorder.boxes[2], (Box{"Ошибка", "Ошибка открытия порта"}));
        // The default file ends in a blank before CR LF. A line saved by the dialog has none
        // there, so the two texts are not interchangeable in comparisons.
        QCOMPARE(QString::fromStdString(read_file("com.ini")), QString("COM1 0   4800 0 0 0 8 N 1 \r\n"));
        QVERIFY(!form->state.link.ready);
        QCOMPARE(form->state.link.port, PortNumber(1));
        QVERIFY(form->state.clock_device);
        // The address is 17 in decimal; the address box shows it in hexadecimal as "11" (16 + 1).
        // The 256 items are the values 00 to FF.
        QCOMPARE(form->state.clock_device->address, std::uint8_t(17));
        QCOMPARE(address_box()->currentText(), QString("11"));
        QCOMPARE(address_box()->count(), 256);
        click(setup_button());  // works although set_time_button is hidden
        extended();
        click(sound_on_button());
        // Text put in beforehand shows that a read of the offsets clears the box even when the
        // port is closed and nothing can be read.
        offsets_box()->setPlainText("old");
        click(read_offsets_button());
        // One line for each of the three clicks: the large button, the sound and the offsets. With
        // the port closed no heading such as "Звук вкл.." is written.
        QCOMPARE(log(), (QStringList{"COM-порт закрыт", "COM-порт закрыт", "COM-порт закрыт"}));
        QVERIFY(offsets_box()->toPlainText().isEmpty());
    }

    // The menu's start in a new user folder: no box, no default file; the
    // window with the port dialog in front, saying that no port is set up
    // and offering the ports found. A name typed into the box is used.
    void firstStartInANewUserFolderGuides() {
        // The folder, its "device" entry and the "type" file together make ttyS0 count as a
        // present port, which is then listed as COM1.
        mkdir((tty_root() + "/ttyS0").c_str(), 0755);
        mkdir((tty_root() + "/ttyS0/device").c_str(), 0755);
        write_file(tty_root() + "/ttyS0/type", "4\n");
        // Replaces the value from init() before the window starts. A converter with two channels
        // gives two ports, and with ttyS0 the note's count comes to 3.
        setenv("CLOCK_SIM_USB", "serial=705,channels=2", 1);
        start_sim();
        start_windows(StartUp::GuideWhenNew);
        // The message argument may be evaluated even when the check passes, so boxes[0] is read
        // only if there is a box.
        QVERIFY2(recorder.boxes.empty(), recorder.boxes.empty() ? "" : qPrintable(recorder.boxes[0].text));
        QVERIFY(form->first_start());
        QVERIFY(!QFile::exists("com.ini"));
        QVERIFY(!form->state.link.ready);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->isModal());
        QVERIFY(dialog->first_start_note->isVisible());
        QVERIFY2(dialog->first_start_note->text().contains(QString::fromUtf8("Порт ещё не настроен")),
                 qPrintable(dialog->first_start_note->text()));
        QVERIFY(dialog->first_start_note->text().contains(QString::fromUtf8("найдено: 3")));
        QCOMPARE(port_rows(), (QStringList{"COM1 | /dev/ttyS0",
                                           QString::fromUtf8("U_705_1 | преобразователь USB-RS485, серийный номер 705, канал 1 из 2"),
                                           QString::fromUtf8("U_705_2 | преобразователь USB-RS485, серийный номер 705, канал 2 из 2")}));
        // Three ports are listed and none is chosen beforehand. The click on "Применить" below
        // relies on this to get the request to choose one.
        QCOMPARE(dialog->port_box->currentText(), QString());
        QCOMPARE(dialog->speed_box->currentText(), QString("4800"));
        // In the middle of the main window, the note inside the dialog.
        QVERIFY(qAbs((dialog->frameGeometry().center() - form->frameGeometry().center()).manhattanLength()) <= 6);
        QVERIFY(dialog->rect().contains(dialog->first_start_note->geometry()));
        save(dialog.get(), "dialog-first-start.png");

        // Nothing chosen: the dialog says so and writes nothing.
        click(dialog->apply_button);
        QCOMPARE(recorder.boxes.back(), (Box{"Ошибка", "Выберите порт из списка"}));
        QVERIFY(!QFile::exists("com.ini"));
        // A typed name of the list's kinds that is not present: said, with the ports that are.
        recorder.boxes.clear();
        // The keys go to the box as a user's would, through its edit line, so the typed name is
        // not taken from an item of the list.
        dialog->port_box->setFocus();
        QTest::keyClicks(dialog->port_box, "ttyUSB5");
        click(dialog->apply_button);
        QCOMPARE(recorder.boxes.size(), size_t(1));
        QCOMPARE(recorder.boxes[0].caption, QString::fromUtf8("Ошибка COM-порт"));
        // Only the beginning is compared, up to the first port found; what follows depends on how
        // the rest of the list is put.
        QVERIFY2(recorder.boxes[0].text.startsWith(QString::fromUtf8("Порта нет в системе, откройте другой порт!\n"
                                                                     "порта ttyUSB5 нет в системе; найдены: COM1")),
                 qPrintable(recorder.boxes[0].text));
        QVERIFY(!QFile::exists("com.ini"));
        // A name with a blank cannot be stored.
        recorder.boxes.clear();
        dialog->port_box->setEditText("two words");
        click(dialog->apply_button);
        QCOMPARE(recorder.boxes.back(), (Box{"Ошибка", "Имя порта: от 1 до 99 знаков без пробелов"}));
        // The simulator's line, typed: saved with the default line's settings, opened, used.
        recorder.boxes.clear();
        dialog->port_box->setEditText(QString::fromStdString(line()));
        click(dialog->apply_button);
        QVERIFY2(recorder.boxes.empty(), recorder.boxes.empty() ? "" : qPrintable(recorder.boxes[0].text));
        // The user gave just the name. The other fields come from the same defaults that
        // good_ini() writes, so the result is a complete line.
        QCOMPARE(QString::fromStdString(read_file("com.ini")), QString::fromStdString(line() + " 0   4800 0 0 0 8 N 1\r\n"));
        QVERIFY(form->state.link.ready);
        QVERIFY(!form->first_start());
        // The guide closes on success, and the window answers at once.
        QTRY_VERIFY(!dialog->isVisible());
        // A guide that vanished from view but stayed modal would leave the main window blocked, so
        // both conditions are checked before the next click.
        QVERIFY(form->isEnabled() && !QApplication::activeModalWidget());
        click(setup_button());
        QCOMPARE(log(), QStringList{"Запись времени успешно!"});
        // Shown again from the menu: the settings, without the note.
        dialog->show();
        QVERIFY(!dialog->first_start_note->isVisible());
        QCOMPARE(dialog->port_box->currentText(), QString::fromStdString(line()));
    }

    // The guide is the user folder's first start only: with com.ini there,
    // or started in a folder of its own, the start-up keeps its boxes.
    void guideOnlyWhereNoPortIsSetUp() {
        // COM7 is stored but the folder of ports is empty. The file exists, so neither the guide
        // nor the box about default settings comes, and two boxes remain where
        // startupWithoutComIni has three.
        write_file("com.ini", "COM7 0   4800 0 0 0 8 N 1\r\n");
        start_windows(StartUp::GuideWhenNew);
        QVERIFY(!form->first_start());
        QVERIFY(!dialog->isVisible());
        QCOMPARE(recorder.boxes.size(), size_t(2));
        QCOMPARE(recorder.boxes[0], (Box{"Ошибка COM-порт", "Порта нет в системе, откройте другой порт!"}));
    }

    void startupWithEmptyComIni() {
        // An empty file is not a missing one: no default is written over it, the first box speaks
        // of the parameters instead, and the file is still empty at the end.
        write_file("com.ini", "");
        start_windows();
        QCOMPARE(recorder.boxes.size(), size_t(2));
        QCOMPARE(recorder.boxes[0], (Box{"Ошибка COM-порт", "Ошибка в параметрах"}));
        QCOMPARE(recorder.boxes[1], (Box{"Ошибка", "Ошибка открытия порта"}));
        QVERIFY(!form->state.link.ready);
        QCOMPARE(QString::fromStdString(read_file("com.ini")), QString());
    }

    void startupWithGoodComIniAndNoSpeed() {
        start_sim();
        // The port itself exists, since the simulator runs, but the line stops before the speed.
        // That leaves a single box, about opening the port, and none about a missing port.
        good_ini(" 0\r\n");
        start_windows();
        QCOMPARE(recorder.boxes.size(), size_t(1));
        QCOMPARE(recorder.boxes[0], (Box{"Ошибка", "Ошибка открытия порта"}));
        QVERIFY(!form->state.link.ready);
    }

    void startupWithGoodComIni() {
        start_sim();
        good_ini();
        start_windows();
        QVERIFY(recorder.boxes.empty());
        QVERIFY(form->state.link.ready);
        click(setup_button());
        QCOMPARE(log(), QStringList{"Запись времени успешно!"});
        // The set, then the clock read back to see that it took.
        const auto sent = frames();
        // Two frames for one click: command 60 sets the time and 61 reads it back. Only the start
        // of the first is compared, because the bytes after it carry the current time.
        QCOMPARE(sent.size(), size_t(2));
        QVERIFY(sent[0].rfind("60 11 60", 0) == 0);
        QCOMPARE(sent[1], std::string("60 11 61 7A"));
    }

    void handlersSuccess() {
        start_sim();
        good_ini();
        start_windows();
        extended();
        // A table of commands that follow one pattern: a click, two log lines and exactly one
        // frame. The button pointers are looked up once and stay good, as the window lives through
        // the loop.
        struct Case {
            QPushButton* button;
            QStringList lines;
            const char* frame;
        } cases[] = {
            {sound_on_button(), {"Звук вкл..", "Успешно.."}, "60 11 11 9A"},
            {sound_off_button(), {"Звук выкл..", "Успешно.."}, "60 11 10 98"},
            {server_on_button(), {"Сервер вкл..", "Успешно.."}, "60 11 12 9C"},
            {server_off_button(), {"Сервер выкл..", "Успешно.."}, "60 11 13 9E"},
            {set_zone_button(), {"Задать часовой пояс", "Успешно.."}, "60 11 73 5E"},
            {set_brightness_button(), {"Задать яркость..", "Успешно!"}, "60 11 54 10"},
        };
        for (const Case& c : cases) {
            // Without this the log would still hold the lines of the cases before. The frames need
            // no such step, since frames() empties its file.
            log_box()->clear();
            click(c.button);
            QCOMPARE(log(), c.lines);
            QCOMPARE(frames(), std::vector<std::string>{c.frame});
        }
        log_box()->clear();
        click(read_time_button());
        QCOMPARE(log().size(), 2);
        QCOMPARE(log()[0], QString("Время чтение"));
        // The rest of the line is the time read, which differs from run to run.
        QVERIFY(log()[1].startsWith("Успешно "));
        QCOMPARE(frames(), std::vector<std::string>{"60 11 61 7A"});
        log_box()->clear();
        click(set_time_button());
        QCOMPARE(log(), QStringList{"Запись времени успешно!"});
        // Eleven characters are the first four bytes: four times two digits and three blanks. The
        // time follows and is not compared.
        QCOMPARE(frames()[0].substr(0, 11), std::string("60 11 60 78"));
    }

    void handlersErrorStatusAndSilence() {
        start_sim({"--status", "0xFE"});
        good_ini();
        start_windows();
        extended();
        click(sound_on_button());
        click(set_brightness_button());
        click(set_time_button());
        // Six lines from three commands, each with its own form: the sound gives heading,
        // "Ошибка.." and reason, the brightness heading and reason, and the time just the reason.
        QCOMPARE(log(), (QStringList{"Звук вкл..", "Ошибка..", "неверный параметр в команде", "Задать яркость..",
                                     "неверный параметр в команде", "неверный параметр в команде"}));
        // The old simulator gives up the line before the new one takes the same path. The window
        // is not restarted; it goes on with the new one.
        sim->stop();
        start_sim({"--silent"});
        log_box()->clear();
        click(set_brightness_button());
        click(read_eeprom_button());
        QCOMPARE(log(),
                 (QStringList{"Задать яркость..", "Таймаут при приеме (нет ответа)", "EEPROM чтение", "Ошибка..",
                              "Таймаут при приеме (нет ответа)"}));
    }

    // A slow controller: the window keeps living while the EEPROM is read,
    // the lines come one by one, and nothing else can start meanwhile.
    void commandRunsOffTheWindowThread() {
        start_sim({"--delay", "150"});
        good_ini();
        start_windows();
        extended();
        const QString clock_before = clock_label()->text();
        // Not click(), which would wait until the read is over and leave nothing to observe.
        QTest::mouseClick(read_eeprom_button(), Qt::LeftButton);
        QVERIFY(form->command_running());
        QVERIFY(!sound_on_button()->isEnabled());
        QVERIFY(!port_settings_action()->isEnabled());
        QVERIFY(QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor);
        QTRY_VERIFY_WITH_TIMEOUT(log().size() >= 3, 5000);
        // The full log has 33 lines, the heading and 32 cells. Fewer than that while the command
        // still runs shows that the lines are not handed over in one lot at the end.
        QVERIFY2(form->command_running() && log().size() < 33, "lines arrive while the command runs");
        // The label changes once a second, driven by a timer in the window's thread. It could not
        // move if the read blocked that thread.
        QTRY_VERIFY_WITH_TIMEOUT(clock_label()->text() != clock_before, 3000);  // the clock label moves on
        QVERIFY(form->command_running());
        QTest::mouseClick(sound_on_button(), Qt::LeftButton);  // refused: disabled
        // Set by hand, so that the dialog finds a command under way however far the read has come.
        // "Применить" must then refuse with a box.
        form->state.command_running = true;
        dialog->show();
        // Again without click(): waiting for the command's end here would defeat the check.
        QTest::mouseClick(dialog->apply_button, Qt::LeftButton);
        QCOMPARE(recorder.boxes.size(), size_t(1));
        QCOMPARE(recorder.boxes[0].text,
                 QString::fromUtf8("Дождитесь окончания команды и нажмите \"Применить\" снова"));
        dialog->hide();
        idle();
        QCOMPARE(log().size(), 33);
        QCOMPARE(log().front(), QString::fromUtf8("EEPROM чтение"));
        QCOMPARE(log().back(), QString("31:FF"));
        // The click on the disabled button was dropped, not kept for later: its heading is nowhere
        // in the log after the read.
        QVERIFY(!log().contains(QString::fromUtf8("Звук вкл..")));
        QVERIFY(sound_on_button()->isEnabled());
        QVERIFY(!QApplication::overrideCursor());
    }

    // Closing the window in the middle of a long command ends it after the
    // exchange under way, and the port is given back.
    void closingDuringACommand() {
        start_sim({"--delay", "150"});
        good_ini();
        // Kept to show at the end that closing in the middle of a command does not write the
        // settings.
        const std::string ini = read_file("com.ini");
        start_windows();
        extended();
        QTest::mouseClick(read_eeprom_button(), Qt::LeftButton);
        // Two lines mean that the heading and at least one cell are in, so the window is closed
        // during the read and not before it.
        QTRY_VERIFY_WITH_TIMEOUT(log().size() >= 2, 5000);
        QElapsedTimer t;
        t.start();
        form->close();
        dialog.reset();  // a child of the window
        form.reset();
        // The limit covers closing and destroying both windows. It fails if the close waits for
        // the remaining cells of this slowed read.
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString("took %1 ms").arg(t.elapsed())));
        // Number 1 is the one the first opened port gets; -1 shows that it no longer stands for an
        // open port.
        QCOMPARE(port_kind(1), -1);
        QCOMPARE(read_file("com.ini"), ini);
    }

    // The basic view says what the large button did: while it runs, then
    // success with the time written, or the failure's own text.
    void basicViewShowsTheOutcome() {
        start_sim();
        good_ini();
        start_windows();
        QVERIFY(result_line()->isVisible());
        QVERIFY(result_line()->text().isEmpty());
        // Clicked without waiting, because the next line checks the text shown while the command
        // still runs.
        QTest::mouseClick(setup_button(), Qt::LeftButton);
        QCOMPARE(result_line()->text(), QString::fromUtf8("Запись времени в контроллер…"));
        idle();
        // Two blanks separate the message from the time. The expression below pins the end of the
        // text: time, one blank, then the date with a four-digit year.
        QVERIFY2(result_line()->text().startsWith(QString::fromUtf8("Запись времени успешно!  ")),
                 qPrintable(result_line()->text()));
        QVERIFY(QRegularExpression("\\d\\d:\\d\\d:\\d\\d \\d\\d\\.\\d\\d\\.\\d{4}$")
                    .match(result_line()->text())
                    .hasMatch());
        // Kept for comparison: a failure has to look different from this as well as read
        // differently.
        const QString success_style = result_line()->styleSheet();
        save(form.get(), "main-basic-result.png");

        // Each failure on a controller of its own, the window started anew.
        auto restart = [&](std::vector<std::string> faults) {
            // Both windows go and the old simulator stops before its successor opens the same
            // line. com.ini stays, so the new window finds its port as before.
            dialog.reset();
            form.reset();
            sim->stop();
            start_sim(faults);
            start_windows();
        };
        restart({"--silent"});
        click(setup_button());
        QCOMPARE(result_line()->text(), QString::fromUtf8("Таймаут при приеме (нет ответа)"));
        QVERIFY(result_line()->styleSheet() != success_style);
        restart({"--status", "0xFF"});
        click(setup_button());
        QCOMPARE(result_line()->text(), QString::fromUtf8("Контроллер вернул ошибку"));
        // A controller that acknowledges the set and keeps its clock is no success.
        restart({"--ignore-set", "--clock-offset", "1200"});
        click(setup_button());
        // The clock offset given to the simulator is what exposes the ignored set. A clock that
        // already had the right time would read back correctly although nothing was written.
        QCOMPARE(result_line()->text(), QString::fromUtf8("Запись времени не принята: часы контроллера не изменились"));
        QVERIFY(result_line()->styleSheet() != success_style);

        // Closes the port as far as the window knows, without touching the line; the click must
        // then stop before it sends.
        form->state.link.ready = false;
        click(setup_button());
        QCOMPARE(result_line()->text(), QString::fromUtf8("COM-порт закрыт"));
        extended();
        QVERIFY(!result_line()->isVisible());
    }

    void channelBoxesAfterRead() {
        start_sim();
        good_ini();
        start_windows();
        extended();
        // The group of channel boxes stays hidden until the amplifier box is ticked.
        QTest::mouseClick(amplifier_check(), Qt::LeftButton, {}, QPoint(5, 8));
        QVERIFY(channels_group()->isVisible());
        channel_box(0)->setChecked(true);
        channel_box(2)->setChecked(true);
        click(write_channels_button());
        // The last byte holds one bit per channel. Channels 1 and 3 are bits 0 and 2: 1 + 4 = 05.
        QCOMPARE(frames(), std::vector<std::string>{"60 11 30 D8 05"});
        // Puts in a wrong picture, channel 6 alone, so the read has to tick boxes and clear one as
        // well. With the boxes left alone the check would pass without a read.
        for (int k = 0; k < 8; ++k) channel_box(k)->setChecked(k == 5);
        click(read_channels_button());
        for (size_t k = 0; k < 8; ++k) QCOMPARE(channel_box(int(k))->isChecked(), k == 0 || k == 2);
        QCOMPARE(log(), (QStringList{"Каналы запись", "Успешно", "Каналы чтение", "Успешно"}));
        click(polarity_inverse_button());
        click(polarity_direct_button());
        // The frames since the write: 31 reads the channels, then 15 for the inverse and 14 for
        // the direct polarity, in the order of the clicks.
        QCOMPARE(frames(), (std::vector<std::string>{"60 11 31 DA", "60 11 15 92", "60 11 14 90"}));
        save(form.get(), "main-extended-channels.png");
    }

    void eepromMovesTrackBarAndTimeZone() {
        start_sim();
        good_ini();
        start_windows();
        extended();
        brightness_slider()->setValue(6);
        QCOMPARE(brightness_label()->text(), QString("Яркость - 6"));
        QCOMPARE(frames().size(), size_t(0));  // nothing is sent by moving the bar
        click(set_brightness_button());
        zone_box()->setCurrentIndex(5);
        click(set_zone_button());
        // The controls are moved away from the values just stored. Only the EEPROM read can bring
        // back 6 and +5, which shows that the controls follow what the controller holds.
        brightness_slider()->setValue(4);
        zone_box()->setCurrentIndex(0);
        log_box()->clear();
        click(read_eeprom_button());
        QCOMPARE(brightness_slider()->value(), 6);
        QCOMPARE(zone_box()->currentText(), QString("+5"));
        const QStringList lines = log();
        QCOMPARE(lines.size(), 33);
        QCOMPARE(lines[0], QString("EEPROM чтение"));
        QCOMPARE(lines[7], QString(" 6: 5"));
        QCOMPARE(lines[8], QString(" 7: 6"));
        QCOMPARE(lines[32], QString("31:FF"));
    }

    // "Файл": the settings saved to a file; a file's settings loaded after
    // the user saw the changes, only what differs written.
    void profileSaveAndLoad() {
        start_sim();
        good_ini();
        start_windows();
        recorder.questions.clear();
        const std::string saved = dir->file("hall.conf");
        recorder.file = QString::fromStdString(saved);
        save_profile_action()->trigger();
        idle();
        // The line breaks on both sides make the match cover whole lines, and prove that the two
        // stand next to each other in this order.
        QVERIFY(read_file(saved).find("\nchannels = none\noffset.1 = off\n") != std::string::npos);
        QCOMPARE(result_line()->text(), QString::fromStdString("Настройки сохранены в " + saved));
        // Saving may ask the controller for its settings but must not write the channels, so no
        // frame may begin with command 30. The loop also empties the frame file for the checks
        // that follow.
        for (const std::string& f : frames()) QVERIFY2(f.rfind("60 11 30", 0) != 0, f.c_str());

        const std::string target = dir->file("target.conf");
        write_file(target, "channels = 1,3\ntimezone = +5\n");
        recorder.file = QString::fromStdString(target);
        recorder.answer = false;
        load_profile_action()->trigger();
        idle();
        QCOMPARE(recorder.questions.size(), size_t(1));
        // The question names just the keys of the file, each with the controller's value and the
        // new one. The zone +3 is what the simulated controller holds at this point.
        QCOMPARE(recorder.questions[0].text, QString::fromUtf8("Записать в контроллер:\nchannels: none → 1,3\ntimezone: +3 → +5"));
        QCOMPARE(result_line()->text(), QString::fromUtf8("Загрузка настроек отменена"));
        auto writes = [this] {
            std::vector<std::string> out;
            // Keeps the channel write (30) and the commands from 70 to 7F, where the zone lies,
            // and drops the requests that read. The command byte starts at character 6, after "60
            // 11 ".
            for (const std::string& f : frames())
                if (f.rfind("60 11 30", 0) == 0 || f.rfind("60 11 7", 0) == 0) out.push_back(f.substr(6, 2));
            return out;
        };
        // Refused by the recorder's answer, so the controller was read for the comparison but not
        // written.
        QCOMPARE(writes(), std::vector<std::string>{});

        recorder.answer = true;
        load_profile_action()->trigger();
        idle();
        // The writes come in the order of the keys: 30 for the channels, then 75 for the zone +5.
        // The message that follows counts the same two.
        QCOMPARE(writes(), (std::vector<std::string>{"30", "75"}));
        QCOMPARE(result_line()->text(), QString::fromUtf8("Настройки загружены: записано 2"));
        QVERIFY(log().contains(QString::fromUtf8("Запись channels: 1,3")));
        // The undo, made before the first write, holds what the controller had,
        // under the name clockctl config apply gives it; the log says where.
        QDir folder(QString::fromStdString(dir->path));
        const QStringList backups = folder.entryList({"target.conf.before-*"}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        // The name is the settings file's own with the date, the time and 17 added; 17 is the
        // address this window works with.
        QVERIFY2(QRegularExpression("^target\\.conf\\.before-\\d{8}T\\d{6}\\.17$").match(backups[0]).hasMatch(),
                 qPrintable(backups[0]));
        const std::string backup = dir->file(backups[0].toStdString());
        const std::string held = read_file(backup);
        // The values from before the load, none and +3, not the ones just written. That is what
        // makes this file usable for going back.
        QVERIFY2(held.find("\nchannels = none\n") != std::string::npos, held.c_str());
        QVERIFY2(held.find("\ntimezone = +3\n") != std::string::npos, held.c_str());
        QVERIFY(log().contains(QString::fromStdString("Прежние настройки сохранены в " + backup)));

        load_profile_action()->trigger();
        idle();
        QCOMPARE(recorder.questions.size(), size_t(2));  // nothing to ask
        QCOMPARE(result_line()->text(), QString::fromUtf8("Настройки контроллера совпадают с файлом"));

        // Called to drop the frames of the last load, so that the comparison below sees just those
        // of the refused file.
        frames();
        write_file(target, "volume = 3\n");
        load_profile_action()->trigger();
        idle();
        QCOMPARE(result_line()->text(),
                 QString::fromStdString("Файл настроек не принят: " + target + ": строка 1: неизвестный ключ 'volume'"));
        // The file is refused before the controller is asked for anything, so not even a read goes
        // out.
        QCOMPARE(frames(), std::vector<std::string>{});
        // Holds for the whole test: cancelled, finished and refused loads are told in the result
        // line, not in error boxes.
        QVERIFY(recorder.boxes.empty());
    }

    void offsetsWriteAndRead() {
        start_sim();
        good_ini();
        start_windows();
        extended();
        offset_value_box()->setCurrentIndex(5);
        click(write_offset_button());
        const auto f = frames();
        // The channel box is still at its first item, which stands for all channels, so one click
        // sends eight writes, C1 to C8.
        QCOMPARE(f.size(), size_t(8));
        QCOMPARE(f[0].substr(6, 2), std::string("C1"));
        QCOMPARE(f[7].substr(6, 2), std::string("C8"));
        QCOMPARE(log(), QStringList{"Запись смещения"});
        offset_channel_box()->setCurrentIndex(2);
        offset_value_box()->setCurrentIndex(0);
        click(write_offset_button());
        // Item 2 of the channel box is channel 2, hence C2. The last byte is the offset, here 0.
        QCOMPARE(frames(), std::vector<std::string>{"60 11 C2 3D 00"});
        log_box()->clear();
        click(read_offsets_button());
        // Shows both writes at once: +5 from the write to all channels, and 0 in channel 2, which
        // was written again by itself.
        QCOMPARE(memo_lines(offsets_box()),
                 (QStringList{"Канал 1 поправка: +5", "Канал 2 поправка: 0", "Канал 3 поправка: +5",
                              "Канал 4 поправка: +5", "Канал 5 поправка: +5", "Канал 6 поправка: +5",
                              "Канал 7 поправка: +5", "Канал 8 поправка: +5"}));
        QCOMPARE(log(), QStringList{"Чтение смещения"});
        QCOMPARE(frames().size(), size_t(8));
        // Text typed into the channel box is no item: one request to command 0xFF.
        offset_channel_box()->setEditText("x");
        click(write_offset_button());
        const auto odd = frames();
        QVERIFY2(!odd.empty() && odd[0].substr(0, 8) == "60 11 FF", odd.empty() ? "no frame" : odd[0].c_str());
    }

    void viewSwitchAndAmplifierGroup() {
        start_windows();
        QVERIFY(setup_button()->isVisible());
        QVERIFY(extended_check()->isVisible());
        QVERIFY(!log_box()->isVisible());
        QVERIFY(!offsets_group()->isVisible());
        // Called directly so that the label is fresh and the timer newly armed just before both
        // are compared with the PC's clock.
        form->on_clock_tick();
        QVERIFY(QRegularExpression("^\\d\\d\\.\\d\\d\\.\\d{4}    \\d\\d:\\d\\d:\\d\\d$")
                    .match(clock_label()->text())
                    .hasMatch());
        // The label's timer is armed for the start of the PC's next second.
        const int to_next_second = 1000 - QTime::currentTime().msec();
        QVERIFY(clock_timer()->isSingleShot());
        // Two readings taken moments apart. If the second turns between them, the timer may have 2
        // ms left while the clock says 999; the difference is then 997 and still counts as
        // agreement.
        const int off = std::abs(clock_timer()->remainingTime() - to_next_second);
        QVERIFY2(
            off <= 20 || off >= 980,  // the second may turn between the two readings
            qPrintable(
                QString("%1 ms left, %2 to the second").arg(clock_timer()->remainingTime()).arg(to_next_second)));
        save(form.get(), "main-basic.png");
        extended();
        QVERIFY(!setup_button()->isVisible());
        for (QWidget* w :
             std::initializer_list<QWidget*>{log_box(), offsets_group(), address_box(),
                                             brightness_slider(), amplifier_check(), set_zone_button()})
            QVERIFY(w->isVisible());
        QVERIFY(!channels_group()->isVisible());
        QTest::mouseClick(amplifier_check(), Qt::LeftButton, {}, QPoint(5, 8));
        QVERIFY(channels_group()->isVisible());
        brightness_slider()->setValue(5);
        log_box()->appendPlainText("kept");
        // Leaving the extended view also clears the amplifier box. On the second visit below the
        // channels are therefore hidden again, while the slider's value and the log text are kept.
        QTest::mouseClick(extended_check(), Qt::LeftButton, {}, QPoint(5, 8));
        QVERIFY(!channels_group()->isVisible());
        QVERIFY(!amplifier_check()->isChecked());
        QVERIFY(setup_button()->isVisible());
        QTest::mouseClick(extended_check(), Qt::LeftButton, {}, QPoint(5, 8));
        QVERIFY(!channels_group()->isVisible());
        QCOMPARE(brightness_slider()->value(), 5);
        QVERIFY(log_box()->toPlainText().contains("kept"));
    }

    void addressBox() {
        start_windows();
        extended();
        address_box()->setCurrentIndex(255);
        QCOMPARE(form->state.clock_device->address, std::uint8_t(17));  // a selection by program sends no change
        // setCurrentIndex() does not send activated(), which Qt reserves for a choice by the user.
        // The test sends it by hand to play that part.
        emit address_box()->activated(255);
        QCOMPARE(form->state.clock_device->address, std::uint8_t(255));
        address_box()->setCurrentIndex(0);
        emit address_box()->activated(0);
        QCOMPARE(form->state.clock_device->address, std::uint8_t(0));
        address_box()->lineEdit()->clear();
        QTest::keyClicks(address_box()->lineEdit(), "1A");
        // Typed text is read as hexadecimal: 1A is 16 + 10 = 26. It takes effect with the keys
        // themselves, without Enter.
        QCOMPARE(form->state.clock_device->address, std::uint8_t(26));
        // Makes the text "1Ax", which matches no item; the address then becomes 255.
        QTest::keyClicks(address_box()->lineEdit(), "x");
        QCOMPARE(form->state.clock_device->address, std::uint8_t(255));  // no item: 255
    }

    // The menu's bus scan: the window stays live, every controller found goes
    // into the log box, and the first one's address into the address box.
    void scanFindsTheControllers() {
        // Two controllers on one line, at 115200 in the simulator and in com.ini alike; the speeds
        // of the two have to agree.
        start_sim({"--address", "40,200", "--wire-speed", "115200"});
        good_ini(" 0   115200 0 0 0 8 N 1\r\n");
        start_windows();
        QVERIFY(form->state.link.ready);
        scan_action()->trigger();
        QVERIFY(form->command_running());
        QVERIFY(!scan_action()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(result_line()->text().contains(QString::fromUtf8("Поиск контроллеров: адрес")),
                                 5000);
        idle();
        const QStringList lines = log();
        // The address is given in decimal and then in hexadecimal: 40 is 28 and 200 is C8. Finding
        // both shows that the scan does not stop at the first answer.
        QVERIFY(lines.contains(QString::fromUtf8("Найден контроллер: адрес 40 (28), идентификатор 28 01 14")));
        QVERIFY(lines.contains(QString::fromUtf8("Найден контроллер: адрес 200 (C8), идентификатор C8 01 14")));
        QCOMPARE(lines.back(), QString::fromUtf8("Найдено контроллеров: 2"));
        QCOMPARE(address_box()->currentIndex(), 40);
        QCOMPARE(form->state.clock_device->address, std::uint8_t(40));
        QVERIFY(scan_action()->isEnabled());
        QCOMPARE(int(frames().size()), 240);

        // Nobody there: said so, and the address box stays.
        sim.reset();
        // The silent simulator takes over the same line while the window keeps its port open.
        start_sim({"--silent"});
        scan_action()->trigger();
        idle();
        QCOMPARE(log().back(), QString::fromUtf8("Контроллеры не найдены"));
        QCOMPARE(address_box()->currentIndex(), 40);
    }

    void dialogShowsTheStoredSettings() {
        mkdir((tty_root() + "/ttyS2").c_str(), 0755);
        mkdir((tty_root() + "/ttyS2/device").c_str(), 0755);
        write_file(tty_root() + "/ttyS2/type", "4\n");
        // The fields in order: port, a 0, speed 9600, transceiver type 2, DTR 1, RTS 0, 8 data
        // bits, even parity, 1 stop bit. The checks below find each of them in its own control;
        // ttyS2 makes the port COM3 present.
        write_file("com.ini", "COM3 0   9600 2 1 0 8 E 1\r\n");
        start_windows();
        dialog->show();
        QCOMPARE(dialog->port_box->currentText(), QString("COM3"));
        QCOMPARE(dialog->speed_box->currentText(), QString("9600"));
        QCOMPARE(dialog->parity_box->currentText(), QString("Even"));
        QCOMPARE(dialog->stop_bits_box->currentText(), QString("1"));
        QCOMPARE(dialog->data_bits_box->currentText(), QString("8"));
        QCOMPARE(dialog->transceiver_box->currentIndex(), 2);
        QVERIFY(dialog->dtr_check->isChecked());
        QVERIFY(!dialog->rts_check->isChecked());
        // With transceiver type 2 the DTR and RTS boxes show their stored values but cannot be
        // changed. Type 0 frees them, and type 5 locks RTS again.
        QVERIFY(!dialog->dtr_check->isEnabled());
        QVERIFY(!dialog->rts_check->isEnabled());
        dialog->transceiver_box->setCurrentIndex(0);
        QVERIFY(dialog->dtr_check->isEnabled());
        dialog->transceiver_box->setCurrentIndex(5);
        QVERIFY(!dialog->rts_check->isEnabled());
        // The offsets across and down are added together: 3 pixels right and 3 down make 6 and
        // still pass.
        QVERIFY2(qAbs((dialog->frameGeometry().center() - form->frameGeometry().center()).manhattanLength()) <= 6,
                 qPrintable(QString("dialog %1,%2 %3x%4, window %5,%6 %7x%8")
                                .arg(dialog->frameGeometry().x()).arg(dialog->frameGeometry().y())
                                .arg(dialog->frameGeometry().width()).arg(dialog->frameGeometry().height())
                                .arg(form->frameGeometry().x()).arg(form->frameGeometry().y())
                                .arg(form->frameGeometry().width()).arg(form->frameGeometry().height())));
        save(dialog.get(), "dialog.png");

        // The port box takes a typed name; the arrow keys still walk the list.
        dialog->port_box->lineEdit()->selectAll();
        QTest::keyClicks(dialog->port_box, "TCPC_127.0.0.1:7000");
        QCOMPARE(dialog->port_box->currentText(), QString("TCPC_127.0.0.1:7000"));
        // The name comes back as bytes, whether typed here or taken from an item as below, because
        // a port name need not be valid text.
        QCOMPARE(dialog->chosen_port_name(), QByteArray("TCPC_127.0.0.1:7000"));
        dialog->port_box->setCurrentIndex(0);
        QCOMPARE(dialog->chosen_port_name(), QByteArray("COM3"));

        // "Закрыть" keeps nothing of the changes.
        dialog->speed_box->setCurrentIndex(0);
        // The changed speed lives only in the control. The next show() fills the controls from the
        // stored settings, which brings 9600 back.
        click(dialog->close_button);
        QVERIFY(!dialog->isVisible());
        dialog->show();
        QCOMPARE(dialog->speed_box->currentText(), QString("9600"));
    }

    // A keyboard-only operator: Tab and Shift+Tab leave every box, Space and
    // Enter press the focused button.
    void keyboardReachesEveryControl() {
        start_sim();
        good_ini();
        start_windows();
        extended();
        // QApplication::focusWidget() is null while no window is active, and the checks on the two
        // text boxes would then pass without showing anything.
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        for (QPlainTextEdit* box : {log_box(), offsets_box()}) {
            box->setFocus();
            // A plain text edit normally takes Tab as a character to insert. Here it must move the
            // focus on and leave the text as it was.
            QTest::keyClick(box, Qt::Key_Tab);
            QVERIFY2(QApplication::focusWidget() != box, qPrintable(box->objectName()));
            QVERIFY(!box->toPlainText().contains('\t'));
        }
        sound_on_button()->setFocus();
        QTest::keyClick(sound_on_button(), Qt::Key_Space);
        idle();
        QCOMPARE(log(), (QStringList{"Звук вкл..", "Успешно.."}));
        sound_off_button()->setFocus();
        QTest::keyClick(sound_off_button(), Qt::Key_Return);
        idle();
        // Skips the two lines of the sound-on command, which are still in the log.
        QCOMPARE(log().mid(2), (QStringList{"Звук выкл..", "Успешно.."}));

        dialog->show();
        // The dialog's own focus chain, active window or not.
        dialog->port_box->setFocus();
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
        QCOMPARE(dialog->focusWidget(), static_cast<QWidget*>(dialog->speed_box));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Backtab);
        // The box is editable, so the focus may rest on its inner edit line instead of the box
        // itself. Either one counts as being back.
        QVERIFY(dialog->port_box->isAncestorOf(dialog->focusWidget()) ||
                dialog->focusWidget() == dialog->port_box);
        for (int i = 0; i < 5; ++i) QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
        QCOMPARE(dialog->focusWidget(), static_cast<QWidget*>(dialog->apply_button));
        dialog->speed_box->setCurrentIndex(dialog->speed_box->findText("9600"));
        // Return on the focused button must save just as a click does; the changed speed in
        // com.ini is the proof.
        QTest::keyClick(dialog->apply_button, Qt::Key_Return);
        QCOMPARE(QString::fromStdString(read_file("com.ini")),
                 QString::fromStdString(line() + " 0   9600 0 0 0 8 N 1\r\n"));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
        QCOMPARE(dialog->focusWidget(), static_cast<QWidget*>(dialog->close_button));
        QTest::keyClick(dialog->close_button, Qt::Key_Space);
        QVERIFY(!dialog->isVisible());
    }

    // A device path that is not UTF-8 is saved with its own bytes; a save
    // that cannot be done is said in a box and leaves the old file.
    void dialogKeepsNameBytesAndSaysWhenItCannotSave() {
        // The bytes FF and FE do not occur in UTF-8. The letter x after them also ends the second
        // escape, as it is no hexadecimal digit.
        const std::string name = "/dev/tty\xFF\xFEx";
        write_file("com.ini", name + " 0   9600 0 1 0 8 N 1\r\n");
        start_windows();
        // The stored device does not exist, so the start-up has shown boxes that are no part of
        // this check.
        recorder.boxes.clear();
        dialog->show();
        click(dialog->apply_button);
        // Compared as bytes. Turned into QString, both sides would have the invalid bytes
        // replaced, and a damaged name could pass as equal.
        QCOMPARE(QByteArray::fromStdString(read_file("com.ini")),
                 QByteArray::fromStdString(name + " 0   9600 0 1 0 8 N 1\r\n"));

        recorder.boxes.clear();
        dialog->speed_box->setCurrentIndex(dialog->speed_box->findText("4800"));
        {
            // Lives for this one click. The inner block ends the limit before the test goes on.
            const FileSizeLimit limit(10);  // the new file cannot be written
            click(dialog->apply_button);
        }
        QVERIFY(!recorder.boxes.empty());
        QVERIFY2(recorder.boxes[0].text.startsWith(QString::fromUtf8("Настройки не сохранены в com.ini: ")),
                 qPrintable(recorder.boxes[0].text));
        // Still 9600 although 4800 was chosen: the failed save neither shortened nor replaced the
        // old file.
        QCOMPARE(QByteArray::fromStdString(read_file("com.ini")),
                 QByteArray::fromStdString(name + " 0   9600 0 1 0 8 N 1\r\n"));
    }

    void dialogMarkSpaceAndUnlistedSpeed() {
        start_sim();
        good_ini(" 0  12345 0 1 1 7 M 2\r\n");
        start_windows();
        dialog->show();
        QCOMPARE(dialog->port_box->currentText(),
                 QString::fromStdString(line()));  // a device path named in com.ini is offered
        QCOMPARE(dialog->parity_box->currentText(), QString("Mark"));
        // The stored 12345 is not in the list, so the first item stays. "Применить" then writes
        // what is shown, and 12345 becomes 110 in the file.
        QCOMPARE(dialog->speed_box->currentText(), QString("110"));  // an unlisted speed keeps the first item
        click(dialog->apply_button);
        // The speed is aligned to the right: 110 has one more blank before it than 4800. The
        // comparison covers these blanks as well.
        QCOMPARE(QString::fromStdString(read_file("com.ini")),
                 QString::fromStdString(line() + " 0    110 0 1 1 7 M 2\r\n"));
        write_file("com.ini", line() + " 0 4800 0 0 0 8 Z 1\r\n");
        port_settings_read();
        // The dialog fills its controls when it is shown. After com.ini was changed and read again
        // it has to be hidden and shown to take the new values.
        dialog->hide();
        dialog->show();
        QCOMPARE(dialog->parity_box->currentText(), QString("Space"));
    }

    // Every transceiver type com.ini or clockctl can hold is shown and comes
    // back from "Применить" as it was; one the list cannot show is kept.
    void dialogKeepsEveryTransceiverType() {
        start_sim();
        good_ini();
        start_windows();
        // Each round stores a type, loads it, shows the dialog and applies it unchanged; the file
        // must come back byte for byte. Types 9 and 100 have no item, so the box shows none (-1),
        // and still the stored number must survive the save.
        for (int type : {0, 1, 5, 6, 7, 9, 100}) {
            const std::string stored = line() + format_text(" 0   4800 %d 1 0 8 N 1\r\n", type);
            write_file("com.ini", stored);
            port_settings_read();
            dialog->hide();
            dialog->show();
            QCOMPARE(dialog->transceiver_box->currentIndex(), type <= 7 ? type : -1);
            click(dialog->apply_button);
            QVERIFY2(recorder.boxes.empty(), qPrintable(recorder.boxes.empty() ? "" : recorder.boxes[0].text));
            QCOMPARE(QString::fromStdString(read_file("com.ini")), QString::fromStdString(stored));
        }
    }

    void dialogApplyReopensThePort() {
        start_sim();
        good_ini();
        start_windows();
        extended();
        dialog->show();
        dialog->speed_box->setCurrentIndex(dialog->speed_box->findText("9600"));
        dialog->dtr_check->setChecked(true);
        click(dialog->apply_button);
        QVERIFY(recorder.boxes.empty());
        QVERIFY(dialog->isVisible());  // the dialog stays open
        QCOMPARE(QString::fromStdString(read_file("com.ini")),
                 QString::fromStdString(line() + " 0   9600 0 1 0 8 N 1\r\n"));
        QVERIFY(form->state.link.ready);
        // Number 1 again: the port opened anew takes the number of the one it replaces, which must
        // have been closed before.
        QCOMPARE(form->state.link.port, PortNumber(1));
        click(sound_on_button());
        QCOMPARE(log(), (QStringList{"Звук вкл..", "Успешно.."}));

        // A port that cannot be opened: the box, and the port is not ready.
        sim->stop();
        // The line is gone with the simulator. The settings are saved and opened as usual, the box
        // tells why it fails, and the port number drops to 0 for "none".
        click(dialog->apply_button);
        QCOMPARE(recorder.boxes.size(), size_t(1));
        QCOMPARE(recorder.boxes[0].caption, QString::fromUtf8("Ошибка COM-порт"));
        // The code's text, then which ports there are.
        QVERIFY2(recorder.boxes[0].text.startsWith(QString::fromUtf8("Порт не открыт\nустройства ") +
                                                   QString::fromStdString(line()) + QString::fromUtf8(" нет в системе")),
                 qPrintable(recorder.boxes[0].text));
        QVERIFY(!form->state.link.ready);
        QCOMPARE(form->state.link.port, PortNumber(0));
        log_box()->clear();
        click(sound_on_button());
        // The port is marked closed, so the command ends at once instead of waiting for an answer
        // that cannot come.
        QCOMPARE(log(), QStringList{"COM-порт закрыт"});

        // No speed item selected: refused before anything is written.
        start_sim();
        const std::string before = read_file("com.ini");
        // Text that matches no item leaves no speed chosen. The refusal comes before the save,
        // which the unchanged file shows.
        dialog->speed_box->setEditText("12345");
        click(dialog->apply_button);
        QCOMPARE(recorder.boxes.back(), (Box{"Ошибка", "Выберите скорость из списка"}));
        QCOMPARE(read_file("com.ini"), before);
    }

    void startupOnAUsbConverter() {
        // No count of channels is given, so there is one port, named by the serial number alone:
        // U_705, without the _1 and _2 of the converter with two channels. No simulator process is
        // started here.
        setenv("CLOCK_SIM_USB", "serial=705", 1);
        write_file("com.ini", "U_705 0   4800 0 0 0 8 N 1\r\n");
        start_windows();
        QVERIFY(recorder.boxes.empty());
        QVERIFY(form->state.link.ready);
        QCOMPARE(port_kind(form->state.link.port), int(UsbConverter));
        QCOMPARE(dialog->port_box->itemText(0), QString("U_705"));
        click(setup_button());
        QCOMPARE(log(), QStringList{"Запись времени успешно!"});
    }

    void controlsSitAtTheirPlaces() {
        start_windows();
        // Left, top, width and height as geometry() gives them, relative to the parent. Controls
        // inside a group box are therefore measured from that box, not from the window.
        struct Place {
            const char* name;
            int l, t, w, h;
        } places[] = {
            {"Button1", 8, 8, 241, 49},           {"chb_en_ch", 8, 232, 105, 17},
            {"Comb_adr", 56, 8, 57, 21},          {"Track_intesive", 128, 12, 161, 29},
            {"Button_zadat", 136, 48, 105, 17},   {"time_date", 8, 48, 105, 25},
            {"ButtonSoundOn", 40, 96, 49, 17},    {"ButtonSoundOff", 96, 96, 49, 17},
            {"ButtonServerOn", 192, 120, 49, 17}, {"ButtonServerOff", 248, 120, 49, 17},
            {"ButtonReadDateTime", 8, 152, 145, 33}, {"ButtonReadEeprom", 184, 152, 121, 33},
            {"ComboBoxHour", 88, 200, 49, 21},    {"Button6", 144, 200, 75, 17},
            {"CheckBox1", 232, 232, 97, 17},      {"LogMemo", 320, 8, 185, 209},
            {"GroupBox1", 232, 256, 209, 153},    {"GroupBox2", 8, 256, 217, 209},
            {"CheckBox_kan1", 8, 16, 33, 17},     {"CheckBox_kan8", 8, 128, 33, 17},
            {"Button2", 48, 24, 65, 25},          {"Button3", 48, 64, 65, 25},
            {"Button4", 128, 32, 65, 17},         {"Button5", 128, 48, 65, 17},
            {"KanalSmeshCB", 16, 32, 57, 21},     {"SmeshCB", 80, 32, 65, 21},
            {"SmeshMemo", 16, 64, 129, 129},      {"SmeshWriteBut", 152, 32, 57, 17},
            {"SmeshReadBut", 152, 176, 57, 17},
        };
        for (const Place& p : places) {
            // Searched as QWidget, so that one table serves controls of different classes. The
            // check for null comes before geometry() is called.
            auto* w = form->findChild<QWidget*>(p.name);
            QVERIFY2(w, p.name);
            QCOMPARE(w->geometry(), QRect(p.l, p.t, p.w, p.h));
        }
        // Labels keep their places and size themselves to their text.
        for (auto [name, l, t] : {std::tuple{"Label2", 16, 16}, {"Label3", 136, 0}, {"Label5", 8, 120},
                                  {"Label7", 8, 208}, {"Label1", 8, 384}}) {
            auto* w = form->findChild<QLabel*>(name);
            QVERIFY2(w, name);
            // Only the position is fixed. Width and height follow the text and so differ between
            // languages and fonts.
            QCOMPARE(w->pos(), QPoint(l, t));
        }
        // The controls' places count from the central widget. It starts at the window's left edge;
        // below the menu bar its height is not fixed here.
        QCOMPARE(form->centralWidget()->mapTo(form.get(), QPoint(0, 0)).x(), 0);
        QCOMPARE(form->windowTitle(), QString("Программа настройки первичных часов"));
        QCOMPARE(dialog->size(), QSize(373, 232));
        QCOMPARE(dialog->windowTitle(), QString("Настройка COM-порта"));
        QCOMPARE(dialog->transceiver_box->count(), 9);
        QCOMPARE(dialog->transceiver_box->itemText(5),
                 QString("\"аппаратное управление потоком\" для подключения модема"));
        QCOMPARE(dialog->transceiver_box->itemText(7), QString("переключение на передачу - низким DTR, без эха"));
        QCOMPARE(dialog->transceiver_box->itemText(8),
                 QString("режим RS-485 ядра: драйвер порта сам поднимает RTS на передачу"));
    }

    // The texts fit their places in every language: none is cut off, and no
    // label runs into a control it does not meet in the source language.
    void textsFitTheirPlacesInEachLanguage() {
        // What was found in the source language, by window and view. It is the measure for the
        // other language, so "C" has to be first in the loop.
        std::map<QString, TextFit> seen;
        // Holds the way back: a failing check leaves the function at once, and the destructor
        // still restores the source texts for the tests that follow.
        LanguageForTheTest source_texts_afterwards("C");
        for (const char* language : {"C", "en_US.UTF-8"}) {
            LanguageForTheTest::choose(language);
            start_windows();
            // Qt's own buttons speak the same language.
            QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"),
                     std::string(language) == "C" ? QString("Отмена") : QString("Cancel"));
            const QString title = form->windowTitle();
            QCOMPARE(title, std::string(language) == "C" ? QString("Программа настройки первичных часов")
                                                         : QString("Master clock set-up program"));
            // The basic view comes first, since extended() switches by a click that is made once
            // per window.
            for (bool more : {false, true}) {
                if (more) extended();
                for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(dialog.get())}) {
                    const TextFit fit = text_fit(window);
                    QVERIFY2(fit.cut.isEmpty(), qPrintable(QString(language) + ": cut off: " + fit.cut.join("; ")));
                    // The window's object name, with "+" added for the extended view, so the two
                    // views do not overwrite each other's findings.
                    const QString key = window->objectName() + (more ? "+" : "");
                    if (std::string(language) == "C") {
                        seen[key] = fit;
                        continue;
                    }
                    // Labels that touch a control in the source language may do so here too. A
                    // meeting that is new in the translation is the failure.
                    for (const auto& [label, met] : fit.label_meets)
                        for (const QString& other : met)
                            QVERIFY2(seen[key].label_meets[label].contains(other),
                                     qPrintable(QString(language) + ": " + label + " runs into " + other));
                }
            }
            // The note of a first start, in the dialog.
            dialog->show_first_start();
            const TextFit note = text_fit(dialog.get());
            QVERIFY2(note.cut.isEmpty(), qPrintable(QString(language) + ": cut off: " + note.cut.join("; ")));
            // Closes the dialog before the main window is photographed and both are taken down.
            dialog->reject();
            save(form.get(), std::string(language) == "C" ? "main-extended-ru.png" : "main-extended-en.png");
            // Qt Test runs this pair around the whole test, not around a pass of this loop. Each
            // language needs a new window, because the texts are set when it is built.
            cleanup();
            init();
        }
    }

    // Under an English locale the windows say no word of Russian: a first
    // start's boxes, every button, the scan, a profile saved and a bad one
    // refused, the port dialog, and a controller that does not answer.
    void noRussianInTheWindowsUnderAnEnglishLocale() {
        LanguageForTheTest english("en_US.UTF-8");
        QStringList said;
        // Gathers what the recorder holds so far. It has to run before init() replaces the
        // recorder, or the first start's boxes would go unchecked.
        auto boxes = [&] {
            for (const Box& b : recorder.boxes) said << b.caption << b.text;
            for (const Box& b : recorder.questions) said << b.caption << b.text;
        };
        start_windows();
        QVERIFY(!recorder.boxes.empty());
        boxes();
        cleanup();
        init();

        start_sim({"--wire-speed", "115200"});
        good_ini(" 0   115200 0 0 0 8 N 1\r\n");
        start_windows();
        extended();
        // Presses the buttons of both views, hidden ones included, and waits for each command to
        // end. This fills the log with as many kinds of message as the window has buttons for.
        for (QPushButton* b : form->centralWidget()->findChildren<QPushButton*>()) click(b);
        scan_action()->trigger();
        idle();
        const QString saved = QString::fromStdString(dir->file("saved.conf"));
        recorder.file = saved;
        save_profile_action()->trigger();
        idle();
        write_file(dir->file("bad.conf"), "volume = 3\n");
        recorder.file = QString::fromStdString(dir->file("bad.conf"));
        load_profile_action()->trigger();
        idle();
        // A zone the controller does not have, so the load finds a difference and puts its
        // question. The recorder answers no by default, and nothing is written.
        write_file(dir->file("other.conf"), "timezone = +9\n");
        recorder.file = QString::fromStdString(dir->file("other.conf"));
        load_profile_action()->trigger();  // the question, answered no
        idle();
        // With nobody on the line the next command fails, which brings the text for a missing
        // answer into the log.
        sim.reset();
        click(read_time_button());
        dialog->show();
        said << shown_texts(form.get()) << shown_texts(dialog.get()) << QString::fromStdString(read_file(saved.toStdString()));
        dialog->hide();
        boxes();
        // Guards against a pass for want of text: the EEPROM read alone gives 33 lines, so more
        // than 40 shows that other commands have written too.
        QVERIFY2(log().size() > 40, qPrintable(log().join("\n")));
        QVERIFY2(!recorder.questions.empty(), "the load asked before it wrote");
        QVERIFY2(with_cyrillic(said).isEmpty(), qPrintable(with_cyrillic(said).join("\n")));
    }

    // The extended view is built after the first frame; a control of the
    // basic view used before that builds it first, and only once.
    void basicViewControlsBeforeTheFirstFrame() {
        start_sim();
        good_ini();
        form = std::make_unique<MainWindow>(nullptr, StartUp::Standard);
        // Asked through findChildren(), because address_box() would end the run when the control
        // is missing.
        QVERIFY(form->findChildren<QComboBox*>("Comb_adr").isEmpty());
        extended_check()->setChecked(true);
        form->on_extended_toggled();
        // isHidden() instead of isVisible(): the window itself has not been shown, so nothing in
        // it is visible yet, whatever the view.
        QVERIFY(address_box() && !address_box()->isHidden());
        QVERIFY(!log_box()->isHidden());
        QVERIFY(setup_button()->isHidden());
        dialog = std::make_unique<PortDialog>(form->state, form.get());
        form->attach_port_dialog(dialog.get());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_VERIFY_WITH_TIMEOUT(form->started_up(), 10000);
        // Exactly one: the start-up after the first frame must not build the extended view a
        // second time.
        QCOMPARE(form->findChildren<QComboBox*>("Comb_adr").size(), 1);
        QVERIFY(address_box()->isVisible());
        click(read_time_button());
        QVERIFY2(log().last().startsWith("Успешно "), qPrintable(log().join("\n")));
    }

    // The menu bar's overflow icon is made when it is drawn, and is then the
    // base style's; every other icon is the base style's as it was.
    void styleMakesTheOverflowIconWhenDrawn() {
        WindowStyle style("fusion");
        std::unique_ptr<QStyle> base(QStyleFactory::create("fusion"));
        for (QStyle::StandardPixmap which :
             {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton,
              QStyle::SP_MessageBoxWarning}) {
            const QIcon ours = style.standardIcon(which);
            const QIcon theirs = base->standardIcon(which);
            QVERIFY(!ours.isNull());
            // Sizes first, then the picture itself, so a failure tells whether the icon offers
            // other sizes or is drawn differently.
            QCOMPARE(ours.availableSizes(), theirs.availableSizes());
            QCOMPARE(ours.pixmap(16).toImage(), theirs.pixmap(16).toImage());
            // An icon that is drawn on demand must still work after being copied, and at another
            // size than the one already asked for.
            QIcon copy = ours;
            QCOMPARE(copy.pixmap(24).toImage(), theirs.pixmap(24).toImage());
        }
        QCOMPARE(style.baseStyle()->name(), QString("fusion"));
    }

    // Nothing drawn differs from the base style's own: the palette and a
    // window of the same kinds of controls are the same, pixel for pixel.
    void styleDrawsAsItsBase() {
        // Builds and photographs the same window anew under whatever style is set at the moment,
        // and returns the palette with it. The window is gone when the lambda ends, so the style
        // can be changed between two calls.
        const auto picture = [] {
            QMainWindow w;
            w.setFont(ui_font(11));
            w.menuBar()->addMenu("Файл");
            auto* client = new QWidget(&w);
            w.setCentralWidget(client);
            auto* layout = new QVBoxLayout(client);
            // Made without a parent; adding it to the layout makes it a child of the central
            // widget, which then deletes it.
            layout->addWidget(new QPushButton("Задать"));
            layout->addWidget(new QCheckBox("Дополнительно"));
            auto* box = new QComboBox;
            box->setEditable(true);
            box->addItems({"+3", "+4"});
            layout->addWidget(box);
            layout->addWidget(new QGroupBox("Каналы"));
            w.resize(240, 200);
            return std::make_pair(w.grab().toImage(), QApplication::palette());
        };
        const auto ours = picture();
        const QString base = QApplication::style()->name();
        // The application deletes its former style here. The name was copied before, so it can
        // still be used to build both styles.
        QApplication::setStyle(QStyleFactory::create(base));
        const auto theirs = picture();
        // Put back before the comparisons: a failing QCOMPARE leaves the function, and the later
        // tests would otherwise run in the base style.
        QApplication::setStyle(new WindowStyle(base));
        QCOMPARE(ours.second, theirs.second);
        QCOMPARE(ours.first, theirs.first);
    }

    void menuOpensTheDialogModally() {
        start_windows();
        bool seen = false;
        // Armed before the menu entry is triggered, because that call does not return while the
        // modal dialog is open. The timer fires inside the dialog's own event loop, notes what it
        // sees and closes the dialog, which lets the test go on.
        QTimer::singleShot(100, this, [&] {
            seen = dialog->isVisible() && dialog->isModal();
            click(dialog->close_button);
        });
        port_settings_action()->trigger();
        // False as well if the timer never ran during the dialog, so this also proves that the
        // call waited for it to close.
        QVERIFY(seen);
        QVERIFY(!dialog->isVisible());
        exit_action()->trigger();
        QVERIFY(!form->isVisible());  // "Выход" closes the window
    }
};

// Supplies main() with a QApplication, which widgets need. The generated file is included after it
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(WindowsTest)
#include "windows_test.moc"
