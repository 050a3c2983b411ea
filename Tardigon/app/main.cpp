// The application's entry: one process per user, kept alive without windows, ended cleanly by
// Quit, SIGTERM, SIGINT or SIGHUP.
//
//   Tardigon [--at-login] [tardigon://command?…]…
//
// --at-login marks a login launch (the autostart entry that "Open at Login" writes passes it):
// the application then lives in the menu bar alone and shows no window.
// A second launch hands its links (or a request for the main window) to the running instance and
// exits. The local servers listen on their fixed ports, 47300 (automation) and 47301 (probe):
// TARDIGON_PORT and ZR_PROBE_PORT move only the clients (the shell tool, the MCP server, the
// probe library), so the status menu, the guide and the clients a user starts all agree.

#include "AppDelegate.h"
#include "QtMainQueue.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "platform/MainQueue.h"
#include "ui/common/Accessibility.h"
#include "ui/common/ApplicationStyle.h"
#include "ui/common/FocusAnnouncements.h"

int main(int argc, char** argv) {
    tardigon::TerminationSignals::blockSignals();
    // Without a display the application still serves its local servers, for the shell tool and
    // the MCP server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tardigon"));
    QApplication::setOrganizationDomain(QStringLiteral("orvendal.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.orvendal.Tardigon"));
    QApplication::setQuitOnLastWindowClosed(false);
    tardigon::installApplicationStyle();
    tardigon::installAccessibility();
    tardigon::installFocusAnnouncements();

    bool atLogin = false;
    QStringList urls;
    const QStringList arguments = QApplication::arguments().mid(1);
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--at-login"))
            atLogin = true;
        else if (!argument.startsWith(QLatin1String("-")))
            urls << argument;
    }

    tardigon::SingleInstance instance(tardigon::SingleInstance::defaultSocketPath());
    // A login launch shows no window, also when the application already runs.
    if (atLogin && urls.isEmpty() && instance.isRunning())
        return 0;
    switch (instance.forwardToRunning(urls)) {
    case tardigon::SingleInstance::Forwarding::forwarded:
        return 0;
    case tardigon::SingleInstance::Forwarding::refused:
        std::fprintf(stderr, "Tardigon: %s\n", qPrintable(instance.errorString()));
        return 1;
    case tardigon::SingleInstance::Forwarding::notRunning:
        if (!instance.errorString().isEmpty())
            std::fprintf(stderr, "Tardigon: %s\n", qPrintable(instance.errorString()));
        break;
    }
    if (!instance.listen())
        std::fprintf(stderr, "Tardigon: no single-instance guard: %s\n",
                     qPrintable(instance.errorString()));

    tardigon::MainQueue::setBackend(std::make_shared<tardigon::QtMainQueue>());

    tardigon::TerminationSignals termination;
    QObject::connect(&termination, &tardigon::TerminationSignals::terminationRequested, &app,
                     // exit, not quit: quit closes every window first, and a closed onboarding
                     // window would count as onboarding skipped.
                     [] { QCoreApplication::exit(0); });

    auto* delegate = new tardigon::AppDelegate(tardigon::AppDelegate::Options());
    delegate->acceptLaunches(instance);

    QTimer::singleShot(0, delegate, [delegate, atLogin, urls] {
        delegate->finishLaunching(atLogin);
        if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
            std::fprintf(stderr,
                         "Tardigon runs without a display: its windows are not visible. The "
                         "local servers are running; press Ctrl+C to stop.\n");
        }
        if (!urls.isEmpty())
            delegate->runURLCommands(urls);
    });
    int status = app.exec();
    delete delegate;
    return status;
}
