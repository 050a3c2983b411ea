#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/ConnectionActivity.h"
#include "model/ConnectionDetails.h"
#include "model/ConnectionInfo.h"
#include "model/NetworkConditions.h"
#include "model/UUID.h"

namespace tardigon {

struct ConnectionLogState;
class ConnectionLog;

// One relayed flow. The relay that owns the flow updates it from its own queue while the log
// lists it from another thread; only ConnectionLog::open makes records.
class ConnectionRecord {
    struct Private {};

public:
    ConnectionRecord(Private, UUID ruleID, std::string host, std::string port, Transport transport,
                     double openedAt, std::weak_ptr<ConnectionLogState> log);
    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;

    const UUID& id() const { return id_; }
    const UUID& ruleID() const { return ruleID_; }
    Transport transport() const { return transport_; }
    double openedAt() const { return openedAt_; }

    void setDestination(std::string host, std::string port);
    // Runs `change` on the details under the record's lock; it must not call into the record or
    // the log.
    template <class Change> void updateDetails(Change&& change) {
        std::lock_guard guard(lock_);
        change(details_);
    }
    // Negative counts are ignored; sums stop at the largest count rather than wrap.
    void add(std::int64_t bytes, TrafficDirection direction);
    // The first close wins; later ones change nothing.
    void close(std::string outcome, bool failed, double now);

    ConnectionInfo info(double now) const;

private:
    friend class ConnectionLog;
    friend struct ConnectionLogState;

    // The snapshot, and the closing time when the record is closed.
    ConnectionInfo snapshot(double now, std::optional<double>& closedAt) const;

    const UUID id_;
    const UUID ruleID_;
    const Transport transport_;
    const double openedAt_;
    const std::weak_ptr<ConnectionLogState> log_; // weak: a record may outlive its log

    mutable std::mutex lock_; // guards the fields below
    std::string host_;
    std::string port_;
    std::uint64_t bytesUploaded_ = 0;
    std::uint64_t bytesDownloaded_ = 0;
    std::optional<double> closedAt_;
    std::optional<std::string> outcome_;
    bool failed_ = false;
    ConnectionDetails details_;

    // Guarded by the log's lock, not the record's.
    std::uint64_t sequence_ = 0;   // position in the log's open order
    bool countedInTotals_ = false; // its close has reached the per-host totals
};

// The live and recently closed flows of every rule, with per-host totals of closed ones.
class ConnectionLog {
public:
    static constexpr double closedRetention = 300.0;
    static constexpr std::size_t maximumClosed = 500;

    ConnectionLog();
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;

    std::shared_ptr<ConnectionRecord> open(const UUID& ruleID, std::string host, std::string port,
                                           Transport transport, double now);
    // Open connections first, then closed ones; most recently opened first within each.
    std::vector<ConnectionInfo> connections(const UUID& ruleID, double now);
    ConnectionActivity activity(const UUID& ruleID, double now);
    // Forgets the rule's closed records and host totals; its open records stay.
    void clear(const UUID& ruleID);

private:
    std::shared_ptr<ConnectionLogState> state_;
};

} // namespace tardigon
