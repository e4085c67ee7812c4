#pragma once
// What commands may ask of the webview application shell. The platform layer
// implements it; tests use an in-memory one.
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvel {

// Named events pushed to every web view of the application; emitting never blocks
// on the page and a failed delivery is dropped.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event_name, std::string json_payload) = 0;
};

// The shell handle a command receives as its `app` parameter.
class CommandShell {
public:
    virtual ~CommandShell() = default;
    virtual EventSink& events() = 0;
    // Starts a new process of the application and ends this one without the exit
    // handling; on success the real shell does not return. The error says why it could not.
    virtual Status restart_application() = 0;
};

}  // namespace orvel
