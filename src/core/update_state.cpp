/*
 * Builds the JSON object for an update status. `info` is set in both branches, to null without
 * update details, so a reader finds the key either way.
 */
#include "core/update_state.hpp"

namespace velk::core {

Value to_json(const UpdateStatus& s) {
  Value out = Value::object();
  out["state"] = s.state;
  out["current"] = s.current;
  if (s.info) {
    Value info = Value::object();
    info["version"] = s.info->version;
    info["current"] = s.info->current;
    info["notes"] = s.info->notes;
    info["date"] = s.info->date;
    out["info"] = std::move(info);
  } else {
    out["info"] = nullptr;
  }
  out["downloaded"] = s.downloaded;
  out["total"] = s.total;
  out["error"] = s.error;
  out["checked_at"] = s.checked_at;
  return out;
}

}  // namespace velk::core
