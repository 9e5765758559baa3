/*
 * Turns an ApiError into the ordered JSON object that a rejected page call carries.
 */
#include "lib/api_error.hpp"

namespace forklume_lib {

nlohmann::ordered_json to_json(const ApiError& error) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = error.code;
    j["message"] = error.message;
    return j;
}

}  // namespace forklume_lib
