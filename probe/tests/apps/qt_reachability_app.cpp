// A Qt app reading reachability through QNetworkInformation's "glib" backend: prints the
// reachability at start and on every change. Ends after the seconds given (default 30).
#include <QCoreApplication>
#include <QNetworkInformation>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!QNetworkInformation::loadBackendByName(u"glib")) {
        std::printf("no glib backend\n");
        return 3;
    }
    auto* info = QNetworkInformation::instance();
    auto print = [info](const char* what) {
        std::printf("%s reachability=%d\n", what, static_cast<int>(info->reachability()));
        std::fflush(stdout);
    };
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, [&] { print("changed"); });
    print("start");
    QTimer::singleShot((argc > 1 ? std::atoi(argv[1]) : 30) * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
