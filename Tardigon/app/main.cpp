// The application's entry. Until the status item exists there is no way back into a process
// without windows, so closing the main window still quits.

#include "TerminationSignals.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    tardigon::TerminationSignals::blockSignals();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tardigon"));
    QApplication::setOrganizationDomain(QStringLiteral("orvendal.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.orvendal.Tardigon"));

    tardigon::TerminationSignals termination;
    QObject::connect(&termination, &tardigon::TerminationSignals::terminationRequested, &app,
                     [] { QApplication::quit(); });

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tardigon"));
    window.resize(900, 600);
    window.show();
    return app.exec();
}
