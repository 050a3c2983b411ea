#include "connections/ConnectionLog.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tardigon {

namespace {

void addSaturating(std::uint64_t& sum, std::uint64_t value) {
    if (__builtin_add_overflow(sum, value, &sum))
        sum = std::numeric_limits<std::uint64_t>::max();
}

} // namespace

// What the log shares with its records: they reach it only weakly, through their close.
struct ConnectionLogState {
    struct HostTotals {
        int connections = 0;
        int failed = 0;
        std::uint64_t bytesUploaded = 0;
        std::uint64_t bytesDownloaded = 0;
        double lastSeen = 0;
    };
    using RuleTotals = std::unordered_map<std::string, HostTotals>;

    std::mutex lock; // guards everything below, and each record's sequence_ and countedInTotals_
    // Every open record and the closed ones not yet pruned or cleared, per rule (so that
    // listing one rule does not walk the others), keyed by open order.
    using RuleRecords = std::map<std::uint64_t, std::shared_ptr<ConnectionRecord>>;
    std::unordered_map<UUID, RuleRecords> records;
    // The kept closed records whose close has been counted, over all rules, in open order.
    struct Closed {
        double closedAt;
        UUID ruleID;
    };
    std::map<std::uint64_t, Closed> closed;
    // No closed record of `closed` closed earlier than this; lets pruning skip the age pass.
    double earliestClosedAt = std::numeric_limits<double>::infinity();
    std::uint64_t nextSequence = 0;
    std::unordered_map<UUID, RuleTotals> totals;

    // With `lock` held. Drops closed records older than the retention, then the earliest
    // opened closed ones beyond the maximum; open records always stay.
    void prune(double now) {
        if (now - earliestClosedAt > ConnectionLog::closedRetention) {
            double earliest = std::numeric_limits<double>::infinity();
            for (auto it = closed.begin(); it != closed.end();) {
                if (now - it->second.closedAt > ConnectionLog::closedRetention) {
                    forget(it->second.ruleID, it->first);
                    it = closed.erase(it);
                } else {
                    earliest = std::min(earliest, it->second.closedAt);
                    ++it;
                }
            }
            earliestClosedAt = earliest;
        }
        while (closed.size() > ConnectionLog::maximumClosed) {
            forget(closed.begin()->second.ruleID, closed.begin()->first);
            closed.erase(closed.begin());
        }
    }

    void forget(const UUID& ruleID, std::uint64_t sequence) {
        auto rule = records.find(ruleID);
        if (rule == records.end())
            return;
        rule->second.erase(sequence);
        if (rule->second.empty())
            records.erase(rule);
    }

    bool keeps(const ConnectionRecord& record) const {
        auto rule = records.find(record.ruleID());
        return rule != records.end() && rule->second.contains(record.sequence_);
    }

    void recordClosed(ConnectionRecord& record) {
        std::string host;
        bool failed = false;
        std::uint64_t uploaded = 0, downloaded = 0;
        double closedAt = 0;
        {
            std::lock_guard guard(record.lock_);
            host = record.host_;
            failed = record.failed_;
            uploaded = record.bytesUploaded_;
            downloaded = record.bytesDownloaded_;
            closedAt = record.closedAt_.value_or(0);
        }
        std::lock_guard guard(lock);
        HostTotals& sums = totals[record.ruleID()][std::move(host)];
        ++sums.connections;
        if (failed)
            ++sums.failed;
        addSaturating(sums.bytesUploaded, uploaded);
        addSaturating(sums.bytesDownloaded, downloaded);
        sums.lastSeen = std::max(sums.lastSeen, closedAt);

        record.countedInTotals_ = true;
        // A record cleared between its close and this point is no longer kept.
        if (keeps(record)) {
            closed.emplace(record.sequence_, Closed{closedAt, record.ruleID()});
            earliestClosedAt = std::min(earliestClosedAt, closedAt);
        }
        // Pruning here too keeps memory bounded while nobody lists connections.
        prune(closedAt);
    }

    struct Listed {
        std::vector<ConnectionInfo> infos;
        struct Entry {
            std::optional<double> closedAt;
            bool countedInTotals;
        };
        std::vector<Entry> entries; // beside `infos`, one each
    };

    // Prunes and gathers the rule's records, and optionally its totals, in one hold of the lock,
    // so that a connection closing meanwhile is either in the totals or not yet counted, never
    // both. Snapshots are taken after the lock is released: open ones first, then closed ones,
    // most recently opened first within each.
    Listed list(const UUID& ruleID, double now, RuleTotals* ruleTotals) {
        std::vector<std::pair<std::shared_ptr<ConnectionRecord>, bool>> gathered;
        {
            std::lock_guard guard(lock);
            prune(now);
            if (auto rule = records.find(ruleID); rule != records.end()) {
                gathered.reserve(rule->second.size());
                for (const auto& [sequence, record] : rule->second)
                    gathered.emplace_back(record, record->countedInTotals_);
            }
            if (ruleTotals) {
                auto it = totals.find(ruleID);
                if (it != totals.end())
                    *ruleTotals = it->second;
            }
        }
        // Open snapshots fill the lists from the front, closed ones from the back; the closed
        // run is then turned around. Snapshots are large, so they are written in place once.
        std::size_t count = gathered.size(), front = 0, back = count;
        Listed listed{std::vector<ConnectionInfo>(count),
                      std::vector<Listed::Entry>(count, Listed::Entry{std::nullopt, false})};
        for (auto it = gathered.rbegin(); it != gathered.rend(); ++it) {
            std::optional<double> closedAt;
            ConnectionInfo info = it->first->snapshot(now, closedAt);
            std::size_t at = closedAt ? --back : front++;
            listed.infos[at] = std::move(info);
            listed.entries[at] = {closedAt, it->second};
        }
        std::reverse(listed.infos.begin() + back, listed.infos.end());
        std::reverse(listed.entries.begin() + back, listed.entries.end());
        return listed;
    }
};

ConnectionRecord::ConnectionRecord(Private, UUID ruleID, std::string host, std::string port,
                                   Transport transport, double openedAt,
                                   std::weak_ptr<ConnectionLogState> log)
    : id_(UUID::random()), ruleID_(ruleID), transport_(transport), openedAt_(openedAt),
      log_(std::move(log)), host_(std::move(host)), port_(std::move(port)) {}

void ConnectionRecord::setDestination(std::string host, std::string port) {
    std::lock_guard guard(lock_);
    host_ = std::move(host);
    port_ = std::move(port);
}

void ConnectionRecord::add(std::int64_t bytes, TrafficDirection direction) {
    if (bytes <= 0)
        return;
    std::lock_guard guard(lock_);
    addSaturating(direction == TrafficDirection::upload ? bytesUploaded_ : bytesDownloaded_,
                  static_cast<std::uint64_t>(bytes));
}

void ConnectionRecord::close(std::string outcome, bool failed, double now) {
    {
        std::lock_guard guard(lock_);
        if (closedAt_)
            return;
        closedAt_ = now;
        outcome_ = std::move(outcome);
        failed_ = failed;
    }
    // Only after releasing our lock: the log takes its own lock before any record's.
    if (auto log = log_.lock())
        log->recordClosed(*this);
}

ConnectionInfo ConnectionRecord::snapshot(double now, std::optional<double>& closedAt) const {
    std::lock_guard guard(lock_);
    closedAt = closedAt_;
    return ConnectionInfo{id_,
                          ruleID_,
                          host_,
                          port_,
                          transport_,
                          bytesUploaded_,
                          bytesDownloaded_,
                          closedAt_.value_or(now) - openedAt_,
                          outcome_,
                          failed_,
                          details_};
}

ConnectionInfo ConnectionRecord::info(double now) const {
    std::optional<double> closedAt;
    return snapshot(now, closedAt);
}

ConnectionLog::ConnectionLog() : state_(std::make_shared<ConnectionLogState>()) {}

std::shared_ptr<ConnectionRecord> ConnectionLog::open(const UUID& ruleID, std::string host,
                                                      std::string port, Transport transport,
                                                      double now) {
    auto record =
        std::make_shared<ConnectionRecord>(ConnectionRecord::Private{}, ruleID, std::move(host),
                                           std::move(port), transport, now, state_);
    std::lock_guard guard(state_->lock);
    state_->prune(now);
    record->sequence_ = state_->nextSequence++;
    auto& ruleRecords = state_->records[ruleID];
    ruleRecords.emplace_hint(ruleRecords.end(), record->sequence_, record);
    return record;
}

std::vector<ConnectionInfo> ConnectionLog::connections(const UUID& ruleID, double now) {
    return state_->list(ruleID, now, nullptr).infos;
}

ConnectionActivity ConnectionLog::activity(const UUID& ruleID, double now) {
    ConnectionLogState::RuleTotals totals;
    auto listed = state_->list(ruleID, now, &totals);

    std::vector<HostActivity> hosts;
    // Never reallocated below, so the index may point into the hosts' own strings.
    hosts.reserve(totals.size() + listed.infos.size());
    for (const auto& [host, sums] : totals)
        hosts.push_back(HostActivity{host, sums.connections, 0, sums.failed, sums.bytesUploaded,
                                     sums.bytesDownloaded, now - sums.lastSeen});
    std::unordered_map<std::string_view, std::size_t> byHost;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        byHost.emplace(hosts[i].host, i);

    for (std::size_t i = 0; i < listed.infos.size(); ++i) {
        const auto& entry = listed.entries[i];
        // A connection already in the totals would be counted twice.
        if (entry.countedInTotals)
            continue;
        const ConnectionInfo& info = listed.infos[i];
        auto it = byHost.find(info.host);
        bool added = it == byHost.end();
        if (added) {
            hosts.push_back(HostActivity{info.host, 0, 0, 0, 0, 0, 0});
            it = byHost.emplace(hosts.back().host, hosts.size() - 1).first;
        }
        HostActivity& host = hosts[it->second];
        ++host.connections;
        addSaturating(host.bytesUploaded, info.bytesUploaded);
        addSaturating(host.bytesDownloaded, info.bytesDownloaded);
        if (!entry.closedAt) {
            ++host.openConnections;
            host.lastSeenAgo = 0;
        } else {
            // Closed after the totals were read: count it as closed, once.
            if (info.failed)
                ++host.failedConnections;
            double ago = now - *entry.closedAt;
            host.lastSeenAgo = added ? ago : std::min(host.lastSeenAgo, ago);
        }
    }
    std::sort(hosts.begin(), hosts.end(), [](const HostActivity& a, const HostActivity& b) {
        if (a.lastSeenAgo != b.lastSeenAgo)
            return a.lastSeenAgo < b.lastSeenAgo;
        return a.host < b.host;
    });
    return ConnectionActivity{std::move(listed.infos), std::move(hosts)};
}

void ConnectionLog::clear(const UUID& ruleID) {
    std::lock_guard guard(state_->lock);
    state_->totals.erase(ruleID);
    auto rule = state_->records.find(ruleID);
    if (rule == state_->records.end())
        return;
    auto& kept = rule->second;
    for (auto it = kept.begin(); it != kept.end();) {
        bool isClosed = false;
        {
            std::lock_guard recordGuard(it->second->lock_);
            isClosed = it->second->closedAt_.has_value();
        }
        if (isClosed) {
            state_->closed.erase(it->first);
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
    if (kept.empty())
        state_->records.erase(rule);
}

} // namespace tardigon
