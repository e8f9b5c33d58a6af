// Tells the rest of the system that the record store is open.
#pragma once

namespace vexo::db {

// Publishes the event "db.init" (no data).
void announce_db_ready();

}  // namespace vexo::db
