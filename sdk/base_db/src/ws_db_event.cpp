// The "db.init" announcement.
//
// TODO(exec): the event bus is not in this tree yet; once it is, this
// becomes vx_publish_event("db.init", 0).
#include "ws_db_event.h"

#include "uni_log.h"

namespace vexo::db {

void announce_db_ready() { PR_DEBUG("db.init"); }

}  // namespace vexo::db
