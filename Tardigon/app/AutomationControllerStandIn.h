#pragma once

// Stands in for the automation controller until it lands: the interface the delegate and links
// use, the readiness callback, and "status" answered from it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "model/Coding.h"
#include "requests/AutomationRequest.h"

namespace tardigon {

class RuleStore;
class SimulatorCatalog;
class RequestLog;
class PresetStore;

class AutomationController {
public:
    struct Readiness {
        enum class Kind { notReady, running, starting };
        Kind kind = Kind::running;
        std::string reason;
        std::string message;
        static Readiness notReady(std::string reason, std::string message) {
            return {Kind::notReady, std::move(reason), std::move(message)};
        }
        static Readiness running() { return {Kind::running, {}, {}}; }
        static Readiness starting() { return {Kind::starting, {}, {}}; }
        bool operator==(const Readiness&) const = default;
    };
    using Outcome = std::variant<Json, AutomationRequest::Failure>;
    using Reply = std::function<void(Outcome)>;

    AutomationController(RuleStore&, std::shared_ptr<SimulatorCatalog>, RequestLog&, PresetStore&) {
        updateServer();
    }

    std::function<Readiness()> readiness = [] { return Readiness::running(); };
    void updateServer() {}
    void handle(AutomationRequest::Action action, std::map<std::string, std::string>, Reply reply) {
        if (action != AutomationRequest::Action::status) {
            reply(AutomationRequest::Failure("This command isn't available yet."));
            return;
        }
        Readiness state = readiness();
        Json json = Json::object();
        json["ready"] = state.kind == Readiness::Kind::running;
        if (state.kind == Readiness::Kind::notReady)
            json["reason"] = state.reason;
        reply(json);
    }
};

} // namespace tardigon
