// ApiError: the error record with which open_workspace rejects; reaches the page as
// the JSON object {"code": ..., "message": ...} (keys in this order).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace forklume_lib {

struct ApiError {
    std::string code;     // "file_tree_error" or "watcher_error"
    std::string message;  // the failing service's text, unchanged

    ApiError(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}
};

nlohmann::ordered_json to_json(const ApiError& error);

}  // namespace forklume_lib
