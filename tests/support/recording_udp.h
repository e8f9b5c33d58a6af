// A network table that records datagrams instead of sending them: every
// other slot forwards to the table it replaced. Sockets are real (so closing
// them is real); creation and sends can be made to fail.
#pragma once

#include <vector>

#include "vexo_types.h"

namespace vexo_test
{

struct Datagram {
    i32 fd;
    std::vector<u8> bytes;
    u32 addr;  // host byte order
    u16 port;
};

class RecordingUdp
{
   public:
    // Installs itself over the Linux table (after start-up; one at a time);
    // puts the Linux table back at destruction.
    RecordingUdp();
    ~RecordingUdp();
    RecordingUdp(const RecordingUdp &) = delete;
    RecordingUdp &operator=(const RecordingUdp &) = delete;

    std::vector<Datagram> sent() const;
    size_t count() const;
    int sockets_created() const;
    int sockets_closed() const;
    void clear();
    // The next n socket creations, or sends, fail.
    void fail_sockets(int n);
    void fail_sends(int n);
};

}  // namespace vexo_test
