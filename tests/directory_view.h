// The working directory as comparable text, for tests that check what a run
// left behind.
#pragma once

#include "fake_platform.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using Tree = std::vector<std::string>;

inline std::string file_entry(const std::string &path, const std::string &content) {
    return path + " = " + content;
}

// Directories as "path/", files as "path = content", sorted. quarlix.log and
// quarlix.log.1 are left out: every run adds its block to them, and the log's
// own tests look at them.
inline Tree snapshot() {
    Tree entries;
    for (const std::string &entry : fake::list_tree()) {
        if (entry == "quarlix.log" || entry == "quarlix.log.1") {
            continue;
        }
        if (std::filesystem::is_directory(fake::host_path(entry))) {
            entries.push_back(entry + "/");
        } else {
            entries.push_back(file_entry(entry, fake::read_file(entry)));
        }
    }
    return entries;
}

inline std::string entry_path(const std::string &entry) {
    return entry.substr(0, entry.find(" = "));
}

// A runtime file at its own path with its pinned content shows as the path;
// any other file shows its size too.
inline std::string shown_entry(const std::string &entry) {
    std::size_t separator = entry.find(" = ");
    if (separator == std::string::npos) {
        return entry;
    }
    std::string path = entry.substr(0, separator);
    std::string content = entry.substr(separator + 3);
    std::string local_path = path;
    std::replace(local_path.begin(), local_path.end(), '/', '\\');
    if (content == "content of " + local_path) {
        return path;
    }
    return path + " (" + std::to_string(content.size()) + " bytes)";
}

// Changes from one state to the next: + made, - gone, ~ changed.
inline std::string directory_change(const Tree &before, const Tree &after) {
    std::string change;
    for (const std::string &entry : after) {
        if (std::find(before.begin(), before.end(), entry) != before.end()) {
            continue;
        }
        bool existed = std::any_of(before.begin(), before.end(), [&](const std::string &old) {
            return entry_path(old) == entry_path(entry);
        });
        change += (existed ? " ~" : " +") + shown_entry(entry);
    }
    for (const std::string &entry : before) {
        bool still = std::any_of(after.begin(), after.end(), [&](const std::string &now) {
            return entry_path(now) == entry_path(entry);
        });
        if (!still) {
            change += " -" + shown_entry(entry);
        }
    }
    return change.empty() ? " unchanged" : change;
}
