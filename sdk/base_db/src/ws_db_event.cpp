// The "db.init" announcement on the event bus.
#include "ws_db_event.h"

#include "base_event.h"
#include "uni_log.h"

namespace vexo::db {

void announce_db_ready()
{
    const i32 rc = vx_publish_event("db.init", nullptr);
    if (rc != 0) {
        PR_WARN("db.init subscriber answered %d", rc);
    }
}

}  // namespace vexo::db
