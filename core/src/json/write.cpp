#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace qarn::json {

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace); }

std::string quote(std::string_view s) { return dump_compact(Json(std::string(s))); }

} // namespace qarn::json
