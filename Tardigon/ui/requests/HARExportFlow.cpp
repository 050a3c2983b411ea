#include "ui/requests/HARExportFlow.h"

#include "core/analytics/Analytics.h"
#include "model/Error.h"
#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "requests/HARExport.h"
#include "ui/common/PlacesFileDialog.h"
#include "ui/common/SafeText.h"
#include "viewmodels/requests/HARExportText.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>

namespace tardigon {

std::string harCreatorVersion() {
    const std::string version = Bundle::main().version();
    return version.empty() ? "1.0" : version;
}

namespace {

SerialQueue& exportQueue() {
    // A thread of its own: writing to a stalled disk must not hold up the queues that share a
    // thread of the shared pool (the local servers among them).
    static SerialQueue queue("har-export", *new ThreadPool(1));
    return queue;
}

void showExportError(const std::string& error, QWidget* window) {
    QMessageBox* box = plainMessageBox(QMessageBox::Warning, QStringLiteral("Export Failed"),
                                       QStringLiteral("The requests couldn't be exported."),
                                       QString::fromStdString(error), QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
}

} // namespace

void writeHARFile(HARRequests requests, const std::string& path,
                  std::function<void(std::optional<std::string> error)> done,
                  HARDocumentBuilder build) {
    if (!build)
        build = [version = harCreatorVersion()](const HARRequests& list) {
            return HARExport::data(list, "Tardigon", version);
        };
    // The target may be on a slow or stalled file system, and the document of a full log takes
    // most of a second to build: neither happens on the main thread. The events are immutable
    // and shared, so the queue reads them as they are.
    exportQueue().async(
        [requests = std::move(requests), path, done = std::move(done), build = std::move(build)] {
            std::optional<std::string> error;
            try {
                // The whole document first: a failure here leaves the target untouched.
                const std::string document = build(requests);
                error = writeFileAtomically(path, document, 0644);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
            MainQueue::async([done, error] { done(error); });
        });
}

void exportRequestsAsHAR(const std::vector<RequestEvent>& requests, const QString& title,
                         QWidget* window) {
    HARRequests shared;
    shared.reserve(requests.size());
    for (const auto& request : requests)
        shared.push_back(std::make_shared<const RequestEvent>(request));
    exportRequestsAsHAR(std::move(shared), title, window);
}

namespace {

// Where this run last saved a HAR file.
QString& lastHARFolder() {
    static QString folder;
    return folder;
}

// The save dialog opens where HAR files were last saved, else in the Documents folder (the home
// folder where there is none): never in the last folder another file dialog showed, which Qt
// falls back to for a folder that does not exist.
QString harFolder() {
    if (!lastHARFolder().isEmpty() && QFileInfo(lastHARFolder()).isDir())
        return lastHARFolder();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

} // namespace

void exportRequestsAsHAR(HARRequests requests, const QString& title, QWidget* window) {
    Analytics::capture("Requests.exportedHAR");
    if (requests.empty()) {
        QApplication::beep();
        return;
    }
    const QString date = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm"));
    const QString name =
        QString::fromStdString(harFileName(title.toStdString(), date.toStdString()));
    // Qt's own places, whatever side panel another file dialog left in the user's settings.
    auto* dialog = new PlacesFileDialog(window, QString(), PlacesFileDialog::computerAndHome());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("HAR files (*.har)"));
    dialog->setDefaultSuffix(QStringLiteral("har"));
    dialog->setWindowTitle(QString::fromStdString(harExportMessage(requests.size())));
    dialog->setDirectory(harFolder());
    dialog->selectFile(name);
    QPointer<QWidget> owner(window);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [requests = std::move(requests), owner](const QString& file) {
                         if (file.isEmpty())
                             return;
                         // Only a folder a HAR file was saved in is remembered: one the
                         // write failed in (a missing folder, /proc) is no place to go back to.
                         writeHARFile(requests, file.toStdString(),
                                      [owner, folder = QFileInfo(file).absolutePath()](
                                          std::optional<std::string> error) {
                                          if (error)
                                              showExportError(*error, owner);
                                          else
                                              lastHARFolder() = folder;
                                      });
                     });
    if (window) {
        dialog->setWindowModality(Qt::WindowModal);
        dialog->open();
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->exec();
    }
}

} // namespace tardigon
