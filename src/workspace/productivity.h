/*
 * Plain value types that carry the productivity data, gathered in one state object that owns its
 * lists. Ids, statuses and times are ordinary strings, and nothing here checks their form or that
 * an event's calendar_id matches a listed calendar.
 */
#pragma once
// The productivity part of the workspace snapshot: calendars, events, todos and
// time entries.
#include <optional>
#include <string>
#include <vector>

namespace orvel {

struct CalendarConnection {
    std::string id;
    std::string provider;
    std::string label;
    std::string status;
    std::optional<std::string> credential_ref;
    std::string updated_at;
    bool operator==(const CalendarConnection&) const = default;
};

struct CalendarEvent {
    std::string id;
    std::string calendar_id;
    std::string title;
    std::string start_at;
    std::string end_at;
    std::string source;
    std::optional<std::string> project_ref;
    bool operator==(const CalendarEvent&) const = default;
};

struct TodoItem {
    std::string id;
    std::string title;
    std::string status;
    std::optional<std::string> due_at;
    std::string source;
    std::optional<std::string> project_ref;
    bool operator==(const TodoItem&) const = default;
};

struct TimeEntry {
    std::string id;
    std::string label;
    std::string started_at;
    // Absent is distinct from an empty string, also when two entries are compared.
    std::optional<std::string> ended_at;
    std::string source;
    std::optional<std::string> project_ref;
    bool operator==(const TimeEntry&) const = default;
};

struct ProductivityState {
    std::vector<CalendarConnection> calendars;
    std::vector<CalendarEvent> events;
    std::vector<TodoItem> todos;
    std::vector<TimeEntry> time_entries;
    std::string updated_at;
    // Compares list order and updated_at too, so two states with the same entries but different
    // stamps are unequal.
    bool operator==(const ProductivityState&) const = default;
};

// Four empty lists, updated now.
ProductivityState empty_productivity_snapshot();

}  // namespace orvel
