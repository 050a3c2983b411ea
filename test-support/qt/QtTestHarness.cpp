#include "qt/QtTestHarness.h"

#include "qt/QtTestEnvironment.h"
#include "qt/XvfbServer.h"
#include "ui/common/Accessibility.h"
#include "ui/common/ApplicationStyle.h"
#include "ui/common/FocusAnnouncements.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <qpa/qwindowsysteminterface.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace tardigon::qttest {

namespace {

bool runningOnX11 = false;

std::string makeTempRoot(const char* programPath) {
    std::string program = std::filesystem::path(programPath ? programPath : "test").filename();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tardigon-" + program + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return buffer.data();
}

} // namespace

TestEnvironment::TestEnvironment(const char* programPath, bool wantX11) {
    root_ = makeTempRoot(programPath);
    auto makeDir = [&](const char* name, const char* variable) {
        std::string dir = root_ + "/" + name;
        mkdir(dir.c_str(), 0700);
        setenv(variable, dir.c_str(), 1);
    };
    makeDir("home", "HOME");
    makeDir("config", "XDG_CONFIG_HOME");
    makeDir("data", "XDG_DATA_HOME");
    makeDir("cache", "XDG_CACHE_HOME");
    makeDir("state", "XDG_STATE_HOME");
    makeDir("runtime", "XDG_RUNTIME_DIR");

    // Programs the tests start (built with the same sanitizers) get the same suppressions.
    std::string suppressions = root_ + "/lsan-suppressions.txt";
    if (FILE* file = std::fopen(suppressions.c_str(), "w")) {
        std::fputs(leakSuppressions, file);
        std::fclose(file);
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    }

    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    setenv("TZ", "UTC", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    unsetenv("QT_SCALE_FACTOR");
    unsetenv("QT_SCREEN_SCALE_FACTORS");
    unsetenv("QT_FONT_DPI");
    unsetenv("QT_STYLE_OVERRIDE");
    unsetenv("SESSION_MANAGER");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    if (wantX11) {
        std::string why;
        xvfb_ = XvfbServer::start(&why);
        if (xvfb_) {
            setenv("DISPLAY", xvfb_->display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            runningOnX11 = true;
        } else {
            std::fprintf(stderr, "Running offscreen; tests that need X11 skip: %s\n", why.c_str());
        }
    }
    if (!runningOnX11) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
}

TestEnvironment::~TestEnvironment() {
    xvfb_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void configureApplication() {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    installApplicationStyle(); // as the program does
    installAccessibility();
    installFocusAnnouncements();
    QApplication::setPalette(lightPalette());
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    QApplication::setFont(font);
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Tardigon");
    QApplication::setOrganizationName("Tardigon");
}

QPalette lightPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xEC, 0xEC, 0xEC));
    p.setColor(QPalette::WindowText, QColor(0x1D, 0x1D, 0x1F));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xF4, 0xF5, 0xF5));
    p.setColor(QPalette::Text, QColor(0x1D, 0x1D, 0x1F));
    p.setColor(QPalette::Button, QColor(0xF6, 0xF6, 0xF6));
    p.setColor(QPalette::ButtonText, QColor(0x1D, 0x1D, 0x1F));
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x00, 0x7A, 0xFF));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xE1));
    p.setColor(QPalette::ToolTipText, Qt::black);
    p.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 0x40));
    p.setColor(QPalette::Link, QColor(0x00, 0x68, 0xDA));
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(0xE3, 0xE3, 0xE3));
    p.setColor(QPalette::Mid, QColor(0xB8, 0xB8, 0xB8));
    p.setColor(QPalette::Dark, QColor(0x9F, 0x9F, 0x9F));
    p.setColor(QPalette::Shadow, QColor(0x76, 0x76, 0x76));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0, 0, 0, 0x40));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0, 0, 0, 0x40));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0, 0, 0, 0x40));
    return p;
}

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
    p.setColor(QPalette::WindowText, QColor(0xFF, 0xFF, 0xFF, 0xD9));
    p.setColor(QPalette::Base, QColor(0x28, 0x28, 0x28));
    p.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x32));
    p.setColor(QPalette::Text, QColor(0xFF, 0xFF, 0xFF, 0xD9));
    p.setColor(QPalette::Button, QColor(0x3C, 0x3C, 0x3C));
    p.setColor(QPalette::ButtonText, QColor(0xFF, 0xFF, 0xFF, 0xD9));
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(0x3C, 0x3C, 0x3C));
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0xFF, 0xFF, 0xFF, 0x40));
    p.setColor(QPalette::Link, QColor(0x41, 0x9C, 0xFF));
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    p.setColor(QPalette::Midlight, QColor(0x46, 0x46, 0x46));
    p.setColor(QPalette::Mid, QColor(0x2D, 0x2D, 0x2D));
    p.setColor(QPalette::Dark, QColor(0x14, 0x14, 0x14));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xFF, 0xFF, 0xFF, 0x40));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xFF, 0xFF, 0xFF, 0x40));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xFF, 0xFF, 0xFF, 0x40));
    return p;
}

void setDarkMode(bool dark) {
    QApplication::setPalette(dark ? darkPalette() : lightPalette());
    QCoreApplication::processEvents();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

QString plainTitle(const QString& title) {
    QString out;
    out.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] == QLatin1Char('&')) {
            if (i + 1 < title.size() && title[i + 1] == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        out += title[i];
    }
    // A shortcut hint after a tab is not part of the title.
    qsizetype tab = out.indexOf(QLatin1Char('\t'));
    if (tab >= 0)
        out.truncate(tab);
    return out;
}

bool clickMenuItem(const QList<QAction*>& actions, const QStringList& path) {
    if (path.isEmpty())
        return false;
    for (QAction* action : actions) {
        if (action->isSeparator() || plainTitle(action->text()) != path.first())
            continue;
        if (path.size() == 1) {
            if (!action->isEnabled() || action->menu())
                return false;
            action->trigger();
            return true;
        }
        QMenu* sub = action->menu();
        if (!sub)
            return false;
        // Menus that build their items when they open get their aboutToShow first.
        emit sub->aboutToShow();
        bool found = clickMenuItem(sub->actions(), path.mid(1));
        emit sub->aboutToHide();
        return found;
    }
    return false;
}

bool clickMenuItem(QMenuBar* bar, const QStringList& path) {
    return bar && clickMenuItem(bar->actions(), path);
}

bool clickMenuItem(QMenu* menu, const QStringList& path) {
    if (!menu)
        return false;
    emit menu->aboutToShow();
    bool found = clickMenuItem(menu->actions(), path);
    emit menu->aboutToHide();
    return found;
}

bool clickMenuItem(QWidget* window, const QStringList& path) {
    if (!window)
        return false;
    if (auto* bar = window->findChild<QMenuBar*>())
        return clickMenuItem(bar, path);
    return clickMenuItem(window->actions(), path);
}

namespace {

// Polls for something to appear (a modal loop keeps running timers) and acts on it once.
void whenShown(std::function<bool()> act, std::chrono::milliseconds timeout) {
    auto* timer = new QTimer(qApp);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act), deadline] {
        if (act()) {
            timer->deleteLater();
            timer->stop();
        } else if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the awaited menu or dialog did not appear";
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

QAbstractButton* buttonTitled(QWidget* dialog, const QString& title) {
    for (auto* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->isVisible() && plainTitle(button->text()) == title)
            return button;
    }
    return nullptr;
}

} // namespace

void clickPopupMenuItemWhenShown(const QStringList& path, std::chrono::milliseconds timeout) {
    whenShown(
        [path] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible())
                return false;
            bool found = clickMenuItem(menu->actions(), path);
            if (!found)
                ADD_FAILURE() << "no enabled menu item " << path.join(" > ").toStdString();
            menu->close();
            return true;
        },
        timeout);
}

QMessageBox* visibleMessageBox() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

bool answerMessageBox(const QString& buttonText) {
    QMessageBox* box = visibleMessageBox();
    if (!box)
        return false;
    QAbstractButton* button = buttonTitled(box, buttonText);
    if (!button)
        return false;
    button->click();
    return true;
}

void answerMessageBoxWhenShown(const QString& buttonText, std::chrono::milliseconds timeout) {
    whenShown(
        [buttonText] {
            if (!visibleMessageBox())
                return false;
            if (!answerMessageBox(buttonText))
                ADD_FAILURE() << "the message box has no button " << buttonText.toStdString();
            return true;
        },
        timeout);
}

QFileDialog* visibleFileDialog() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

bool answerFileDialog(const QString& fileName, const QString& buttonText) {
    QFileDialog* dialog = visibleFileDialog();
    if (!dialog)
        return false;
    if (!fileName.isEmpty()) {
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!edit)
            return false;
        edit->setText(fileName);
    }
    QAbstractButton* button = nullptr;
    if (auto* box = dialog->findChild<QDialogButtonBox*>())
        button = buttonTitled(box, buttonText);
    if (!button)
        return false;
    button->click();
    return true;
}

void answerFileDialogWhenShown(const QString& fileName, const QString& buttonText,
                               std::chrono::milliseconds timeout) {
    whenShown(
        [fileName, buttonText] {
            if (!visibleFileDialog())
                return false;
            if (!answerFileDialog(fileName, buttonText))
                ADD_FAILURE() << "could not answer the file dialog with "
                              << buttonText.toStdString();
            return true;
        },
        timeout);
}

QString clipboardText() {
    return QGuiApplication::clipboard()->text();
}

QImage saveScreenshot(QWidget* widget, const QString& name) {
    if (!widget) {
        ADD_FAILURE() << "no widget to take a screenshot of";
        return {};
    }
    widget->ensurePolished();
    QImage image = widget->grab().toImage();
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    QString testName = info ? QString("%1.%2").arg(info->test_suite_name(), info->name())
                            : QStringLiteral("screenshot");
    QString fileName = testName + QLatin1Char('-') + name;
    fileName.replace(QLatin1Char('/'), QLatin1Char('_'));
    fileName += QStringLiteral(".png");
    QDir dir(QStringLiteral(TARDIGON_SCREENSHOT_DIR));
    dir.mkpath(".");
    EXPECT_TRUE(image.save(dir.filePath(fileName))) << "could not write " << fileName.toStdString();

    QSize expected = widget->size() * image.devicePixelRatio();
    EXPECT_EQ(image.size(), expected)
        << fileName.toStdString() << " does not have the widget's size";
    bool varied = false;
    if (!image.isNull()) {
        QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height() && !varied; ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != first) {
                    varied = true;
                    break;
                }
    }
    EXPECT_TRUE(varied) << fileName.toStdString() << " is blank";
    return image;
}

bool hasX11() {
    return runningOnX11;
}

void keyFromWindowSystem(QWindow* window, QEvent::Type type, int key,
                         Qt::KeyboardModifiers modifiers, bool autoRepeat) {
    // The window system's clock: every key a moment after the one before.
    static ulong now = 1000;
    const QString text =
        key >= Qt::Key_A && key <= Qt::Key_Z ? QString(QChar(key)).toLower() : QString();
    now += 10;
    // What the X11 integration does with a key read: a press tried as a shortcut, then queued.
    if (type == QEvent::KeyPress && QWindowSystemInterface::handleShortcutEvent(
                                        window, now, key, modifiers, 0, 0, 0, text, autoRepeat))
        return;
    QWindowSystemInterface::handleExtendedKeyEvent(window, now, type, key, modifiers, 0, 0, 0, text,
                                                   autoRepeat, 1, false);
}

} // namespace tardigon::qttest
