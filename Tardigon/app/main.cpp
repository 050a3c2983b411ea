// The application's entry: one process per user, kept alive without windows, ended cleanly by
// Quit, SIGTERM, SIGINT or SIGHUP.
//
//   Tardigon [--at-login] [tardigon://command?…]…
//
// --at-login marks a login launch (the autostart entry that "Open at Login" writes passes it):
// the application then lives in the menu bar alone and shows no window.
// A second launch hands its links (or a request for the main window) to the running instance and
// exits. ZR_PROBE_PORT moves the probe server off its fixed port, as it moves the probe library;
// TARDIGON_PORT moves the automation server, as it moves the shell tool and the MCP server.

#include "AppDelegate.h"
#include "QtMainQueue.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "platform/MainQueue.h"
#include "ui/common/ApplicationStyle.h"

namespace {

std::uint16_t portFromEnvironment(const char* name, std::uint16_t fallback) {
    QByteArray value = qgetenv(name);
    bool ok = false;
    uint port = value.toUInt(&ok);
    return ok && port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : fallback;
}

} // namespace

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

    tardigon::AppDelegate::Options options;
    options.probePort = portFromEnvironment("ZR_PROBE_PORT", 47301);
    options.automationPort = portFromEnvironment("TARDIGON_PORT", options.automationPort);
    auto* delegate = new tardigon::AppDelegate(options);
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
