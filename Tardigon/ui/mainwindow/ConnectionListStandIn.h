#pragma once

// Stand-in for the traffic views' connection list until that list lands: the interface the rule
// editor drives (modes, both updates, search clearing, seen hosts, the callbacks), showing only
// its empty text. Delete this file and its .cpp and include "ui/connections/ConnectionListView.h"
// instead once the real list is on main.

#include "model/ConnectionActivity.h"
#include "model/ConnectionInfo.h"
#include "model/EndpointFailure.h"
#include "model/HostFilter.h"
#include "requests/RequestEvent.h"
#include "ui/common/FlippedView.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace tardigon {

class ConnectionListStandIn : public FlippedView {
    Q_OBJECT
public:
    enum class Mode { connections, hosts, requests };

    explicit ConnectionListStandIn(QWidget* parent = nullptr);

    std::function<void(const std::string& host, HostFilter::Mode mode)> onHostAction;
    std::function<void()> onClear;
    std::function<void()> onLaunchMonitoring;
    std::function<void(const EndpointFailure&)> onFailEndpoint;
    std::function<void(const std::optional<std::string>& requestID)> onOpenInspector;
    std::function<void(const std::optional<RequestEvent>&)> onSelectRequest;
    std::function<void(const std::optional<ConnectionInfo>&)> onSelectConnection;
    std::function<void(const RequestEvent&)> onMockRequest;
    std::function<void()> onExportRequests;

    void setModes(std::vector<Mode> modes) { modes_ = std::move(modes); }
    const std::vector<Mode>& modes() const { return modes_; }
    bool showsRequests() const { return showsRequests_; }
    void setShowsRequests(bool showsRequests);
    using QWidget::update;
    void update(const std::optional<ConnectionActivity>& activity, const std::string& emptyMessage);
    void update(std::vector<RequestEvent> requests, const std::string& emptyMessage,
                bool needsMonitoring);
    std::vector<std::string> seenHosts() const;
    void clearSearch() { search_.clear(); }
    void selectConnection(const UUID&) {}
    const std::vector<RequestEvent>& requests() const { return requests_; }

    // What the stand-in holds, for tests.
    const std::optional<ConnectionActivity>& activity() const { return activity_; }
    const std::string& emptyMessage() const { return emptyMessage_; }
    bool canClear() const { return activity_.has_value(); }
    std::string search_;

protected:
    void layoutSubviews() override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Mode> modes_;
    bool showsRequests_ = false;
    std::optional<ConnectionActivity> activity_;
    std::vector<RequestEvent> requests_;
    std::string emptyMessage_;
    QLabel* emptyLabel_;
};

} // namespace tardigon
