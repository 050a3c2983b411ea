#include "ui/mainwindow/ConnectionListStandIn.h"

#include "model/URLComponents.h"
#include "ui/common/Theme.h"
#include "ui/editor/EditorControls.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace tardigon {

ConnectionListStandIn::ConnectionListStandIn(QWidget* parent) : FlippedView(parent) {
    emptyLabel_ = wrappingLabel({}, 13, SemanticColor::secondaryLabel, this);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    setModes({Mode::connections, Mode::hosts});
}

void ConnectionListStandIn::setShowsRequests(bool showsRequests) {
    if (showsRequests == showsRequests_)
        return;
    showsRequests_ = showsRequests;
    setModes(showsRequests ? std::vector<Mode>{Mode::requests}
                           : std::vector<Mode>{Mode::connections, Mode::hosts});
}

void ConnectionListStandIn::update(const std::optional<ConnectionActivity>& activity,
                                   const std::string& emptyMessage) {
    activity_ = activity;
    emptyMessage_ = emptyMessage;
    emptyLabel_->setText(QString::fromStdString(emptyMessage));
}

void ConnectionListStandIn::update(std::vector<RequestEvent> requests,
                                   const std::string& emptyMessage, bool) {
    requests_ = std::move(requests);
    emptyMessage_ = emptyMessage;
    emptyLabel_->setText(QString::fromStdString(emptyMessage));
}

std::vector<std::string> ConnectionListStandIn::seenHosts() const {
    std::vector<std::string> hosts;
    if (activity_) {
        for (const ConnectionInfo& c : activity_->connections)
            hosts.push_back(c.host);
        for (const HostActivity& h : activity_->hosts)
            hosts.push_back(h.host);
    }
    for (const RequestEvent& r : requests_) {
        if (auto parts = URLComponents::parse(r.url); parts && parts->host)
            hosts.push_back(*parts->host);
    }
    return hosts;
}

void ConnectionListStandIn::layoutSubviews() {
    FlippedView::layoutSubviews();
    emptyLabel_->setGeometry(rect().adjusted(20, 20, -20, -20));
}

void ConnectionListStandIn::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, Theme::shared().color(SemanticColor::sectionFill));
    painter.strokePath(path, QPen(Theme::shared().color(SemanticColor::separator), 1));
}

} // namespace tardigon
